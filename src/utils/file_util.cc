/*
 * Hands failures of file calls back as values. SystemError turns an errno into an Error that names
 * the operation and the path, and MakeDirectories reports its failures through it; WriteAll knows
 * no path, so it returns the bare errno and leaves the wording to its caller.
 */
#include "utils/file_util.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "utils/log.h"

namespace stashly {

bool IsDirectoryEmpty(const std::filesystem::path& dir) {
  std::error_code error;
  const std::filesystem::directory_iterator it(dir, error);
  if (error) return true;
  return it == std::filesystem::directory_iterator();
}

bool IsDirectory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error SystemError(std::string_view operation, const std::filesystem::path& path, int error) {
  return Error{
      std::string(operation) + " " + path.string() + ": " + std::generic_category().message(error),
      ErrorKind::kUnavailable};
}

Error ClientFileError(std::string_view prefix, const Error& error) {
  log::Info(std::string(prefix) + error.message);
  // Searching from the end copes with a path that itself contains ": ", as in "mkdir /a: b:
  // Permission denied".
  const size_t colon = error.message.rfind(": ");
  const std::string_view reason = colon == std::string::npos
                                      ? std::string_view(error.message)
                                      : std::string_view(error.message).substr(colon + 2);
  return Error{std::string(prefix) + std::string(reason), error.kind};
}

Result<void> MakeDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", dir, ENOTDIR);
  }
  // ENOTDIR: something above is not a directory; the parent names which.
  if (errno != ENOENT && errno != ENOTDIR) return SystemError("mkdir", dir, errno);
  // Ancestors come first: for "a/b" with neither present, "a" is made, then "a/b". The recursion
  // ends at an existing directory, at the empty parent of "a", or at the root, which is its own
  // parent.
  if (const std::filesystem::path parent = dir.parent_path(); parent != dir) {
    if (Result<void> made = MakeDirectories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) return {};
  // Saved at once, because the stat in IsDirectory may overwrite errno.
  const int error = errno;
  if (error == EEXIST && IsDirectory(dir)) return {};  // another request made it meanwhile
  return SystemError("mkdir", dir, error);
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace stashly
