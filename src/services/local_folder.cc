/*
 * Lists the regular entries of one folder with their size and modification time, and removes
 * single entries by name. Listing gathers and sorts the names first, then reads the details of
 * each.
 */
#include "services/local_folder.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <sys/stat.h>
#include <time.h>

#include "config/file_names.h"
#include "utils/file_util.h"

namespace stashly {
namespace {

std::string LocalDateTime(time_t seconds) {
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

std::vector<LocalFile> ListLocalFiles(const std::filesystem::path& dir) {
  static_cast<void>(MakeDirectories(dir));  // a failure shows as an empty listing
  std::error_code error;
  std::vector<std::string> names;
  // An error while stepping ends the loop, and the names gathered so far are still listed.
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Bytes are compared, so "Z" comes before "a.txt".
  std::sort(names.begin(), names.end());
  std::vector<LocalFile> files;
  for (std::string& name : names) {
    struct stat info {};
    // stat() follows symbolic links: a link to a folder counts as a folder, and a broken link
    // fails.
    if (::stat((dir / name).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    files.push_back(LocalFile{.file = std::move(name),
                              .ctime = LocalDateTime(info.st_mtime),
                              .size = static_cast<int64_t>(info.st_size)});
  }
  return files;
}

bool RemoveLocalEntry(const std::filesystem::path& dir, std::string_view name) {
  if (!IsPlainName(name)) return false;
  std::error_code error;
  return std::filesystem::remove(dir / std::filesystem::path(name), error) && !error;
}

}  // namespace stashly
