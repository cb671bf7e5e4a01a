#!/bin/sh
# Builds the front-ends and packs them into the archive the program carries.
# Usage: bundle-themes.sh SOURCE_DIR BUILD_DIR PACKER
# Writes BUILD_DIR/themes.bin, touching it only when its content changes, so the program is
# relinked only then. Skips the front-end build when no file under web/ (outside node_modules
# and dist) nor the packer changed since the last successful run. The built front-ends are shared
# by every build folder of one checkout (web/dist/themes, under a lock), so the release, sanitizer
# and ThreadSanitizer builds build them once. STASHLY_VERSION (set by the CMake build) is the
# version the pages show; a new one rebuilds them.
set -eu
src=$1
build=$2
packer=$3
archive="$build/themes.bin"
stamp="$build/themes.stamp"
version="${STASHLY_VERSION:-}"

if [ -f "$archive" ] && [ -f "$stamp" ] && [ ! "$packer" -nt "$stamp" ] &&
   [ "$(cat "$stamp")" = "$version" ] &&
   [ -z "$(find "$src/web" \( -name node_modules -o -name dist \) -prune -o -newer "$stamp" -print | head -n 1)" ]; then
  exit 0
fi

printf '%s' "$version" >"$stamp.new"  # taken before building, so edits made meanwhile count next time
shared="$src/web/dist/themes"
mkdir -p "$src/web/dist"
(
  flock 9
  "$src/web/build.sh" "$shared"
  "$packer" "$shared" "$archive.new"
) 9>"$src/web/dist/.lock"
if [ -f "$archive" ] && cmp -s "$archive.new" "$archive"; then
  rm -f "$archive.new"
else
  mv "$archive.new" "$archive"
fi
mv "$stamp.new" "$stamp"
