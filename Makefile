# The two commands that matter: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
# Every build made here fails on a compiler warning and records its compile commands, which the
# C++ linter reads.
CMAKE_FLAGS = -G Ninja -DSTASHLY_WARNINGS_AS_ERRORS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: all deps program build run deb lint lint-cpp lint-web lint-api test test-release test-asan test-tsan test-browser test-fuzz \
        test-api test-package fuzz fuzz-build bench clean

all: build

deps:
	@scripts/install-deps.sh

# The program alone, as built for release (no test programs).
program: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target stashly

# The program and its test programs, as built for release.
build: program
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the service in ./var (its data lands in ./var/data).
run: program
	@mkdir -p var
	cd var && exec ../$(BUILD)/stashly

# The Debian package, from the release build: $(BUILD)/package/stashly_<version>_amd64.deb. Only
# the program is built for it (the tests need not be).
deb: program
	cd $(BUILD) && cpack -G DEB

# Static checks, each kind in its own target.
lint: lint-cpp lint-web lint-api

# The C++ checks of .clang-tidy over every source file under src/, tests beside the code included.
lint-cpp: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	scripts/lint-cpp.sh $(BUILD) $(JOBS)

# Both web themes: types of every script and component, ESLint, Prettier.
lint-web: deps
	web/check.sh

# The API description: the OpenAPI linter (docs/redocly.yaml holds its rules).
lint-api: deps
	cd docs && REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
	  node_modules/.bin/redocly lint openapi.yaml

# The front-end checks; the API description against the route table; the Debian package built
# from the release program and started from its unit; the unit and end-to-end tests, built once,
# under AddressSanitizer and UndefinedBehaviorSanitizer; both web themes in a real browser against
# the release program; each fuzz target briefly. The test programs are not built a second time for
# release (`make test-release` runs them so). The ThreadSanitizer run (test-tsan) is a build of its
# own that would take the whole suite past 25 minutes on two cores: run it by hand
# (`make test-tsan`) for changes that touch threads or shared state.
test: deps lint-web test-api test-package test-asan test-browser test-fuzz

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DSTASHLY_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The same tests under ThreadSanitizer; any data race fails them.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTASHLY_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS)

# The API description is valid and names exactly the routes the program registers.
test-api: lint-api
	cd docs && node --test routes.test.mjs

# The package's contents, its unit (systemd-analyze verify) and the program started from the
# unit's settings out of the unpacked package.
test-package: deb
	tests/package/run.sh $(BUILD)

# Both web themes in headless Chromium against the built program.
test-browser: program
	tests/browser/run.sh $(BUILD)

# The libFuzzer targets (fuzz/), built with clang and the sanitizers: only the parsers they read.
fuzz-build: deps
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSTASHLY_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each target for FUZZ_SECONDS over a scratch copy of its committed corpus; fails on any crash.
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) 10

# Benchmarks against nginx; not part of the tests.
bench:
	@scripts/install-deps.sh --bench
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTASHLY_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
