/*
 * Serves the theme archive linked into the program and unpacks it to disk. The archive is parsed
 * on first use, and both ReadFile and the InitThemes without arguments go through that one bundle.
 * InitThemes leaves a directory that already has entries as it is.
 */
#include "themes/embed.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/file_util.h"
#include "utils/log.h"
#include "utils/unique_fd.h"

// The packed archive, placed in the program by the generated assembler file.
extern "C" const char stashly_themes_begin[];
// Only the addresses of the two symbols matter: their difference is the archive's length.
extern "C" const char stashly_themes_end[];

namespace stashly {
namespace {

Result<void> WriteWholeFile(const std::filesystem::path& path, std::string_view data) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return SystemError("open", path, errno);
  if (const int error = WriteAll(fd.get(), data); error != 0) {
    return SystemError("write", path, error);
  }
  return {};
}

}  // namespace

const ThemeBundle& EmbeddedThemes() {
  // The static is initialised once, even when several threads call at the same time. A failed
  // parse gives an empty bundle, in which a lookup of a valid path reports a missing file.
  static const ThemeBundle bundle = [] {
    Result<ThemeBundle> parsed = ThemeBundle::Parse(std::string_view(
        stashly_themes_begin, static_cast<size_t>(stashly_themes_end - stashly_themes_begin)));
    return parsed ? std::move(*parsed) : ThemeBundle();
  }();
  return bundle;
}

Result<std::string_view> ReadFile(std::string_view path) { return EmbeddedThemes().ReadFile(path); }

Result<void> extractEmbeddedThemes(const ThemeBundle& bundle, const std::filesystem::path& dir) {
  for (const ThemeBundle::Entry& entry : bundle.entries()) {
    // Parse has refused leading slashes and ".." elements; otherwise an absolute path would
    // replace dir here and ".." could climb out of it.
    const std::filesystem::path target = dir / std::filesystem::path(entry.path);
    if (entry.directory) {
      if (Result<void> made = MakeDirectories(target); !made) return made;
      continue;
    }
    // A bundle may list a file without an entry for its directory, so the parent is made here too.
    if (Result<void> made = MakeDirectories(target.parent_path()); !made) return made;
    if (Result<void> written = WriteWholeFile(target, entry.data); !written) return written;
  }
  return {};
}

void InitThemes(const ThemeBundle& bundle, const std::filesystem::path& dir) {
  if (!IsDirectoryEmpty(dir)) {  // a directory that can be listed and holds an entry
    log::Info("themes 目录已存在，跳过解压");
    return;
  }
  log::Info("正在解压 themes 资源到当前目录...");
  // A failure is logged but not passed on, so the caller carries on either way.
  if (const Result<void> extracted = extractEmbeddedThemes(bundle, dir); !extracted) {
    log::Info("解压 themes 失败: " + extracted.error().message);
    return;
  }
  log::Info("themes 解压完成");
}

void InitThemes() { InitThemes(EmbeddedThemes(), "themes"); }

}  // namespace stashly
