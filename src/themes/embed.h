#pragma once

#include <filesystem>
#include <string_view>

#include "themes/bundle.h"
#include "utils/result.h"

namespace stashly {

// The theme bundle carried in the program: the trees "2023" and "2024", each an index.html and
// its assets/. Built from the front-ends at compile time; read-only, so thread-safe.
const ThemeBundle& EmbeddedThemes();

// The bytes of one file of the embedded bundle, by its bundle path ("2024/index.html"); an
// Error for a missing path, a directory or a path that is not valid inside the bundle.
Result<std::string_view> ReadFile(std::string_view path);

// Unpacks the embedded bundle into ./themes unless that directory already holds something.
// Logs what it did; a failure is logged and never stops the program. Run once at start-up,
// before the server accepts requests.
void InitThemes();
// The same for any bundle and target directory.
void InitThemes(const ThemeBundle& bundle, const std::filesystem::path& dir);

// Writes every entry of `bundle` under `dir` in walk order: directories with mode 0755 (and their
// missing parents), files with mode 0644, replacing an existing file's content. Stops at the
// first failure and returns it.
Result<void> extractEmbeddedThemes(const ThemeBundle& bundle, const std::filesystem::path& dir);

}  // namespace stashly
