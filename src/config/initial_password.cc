#include "config/initial_password.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/codes.h"
#include "utils/log.h"
#include "utils/unique_fd.h"

namespace stashly {
namespace {

constexpr size_t kGeneratedLength = 24;  // about 143 bits
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

// The password kept in `path`; nothing when there is no such file.
Result<std::optional<std::string>> readPasswordFile(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{"读取初始管理员密码文件失败: " + path.string() + ": " + errnoText()};
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"读取初始管理员密码文件失败: " + path.string() + ": " + errnoText()};
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
    content.pop_back();
  }
  if (content.empty()) return Error{"初始管理员密码文件为空: " + path.string()};
  return std::optional<std::string>(std::move(content));
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates `path` holding `password`; false when the file already exists (another process was
// first). The file is created with mode 0600 and never has wider permissions.
Result<bool> createPasswordFile(const std::filesystem::path& path, const std::string& password) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return false;
    return Error{"无法创建初始管理员密码文件 " + path.string() + ": " + errnoText()};
  }
  // The umask may have narrowed the mode so far that the owner could not read the file back.
  if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), password + "\n") ||
      ::fsync(fd.get()) != 0) {
    const std::string reason = errnoText();
    ::unlink(path.c_str());
    return Error{"无法写入初始管理员密码文件 " + path.string() + ": " + reason};
  }
  return true;
}

}  // namespace

Result<std::string> InitialAdminPassword(const std::filesystem::path& data_dir) {
  const char* given = std::getenv(std::string(kAdminPasswordVariable).c_str());
  if (given != nullptr && *given != '\0') return std::string(given);

  const std::filesystem::path path = data_dir / kAdminPasswordFile;
  // Two rounds: a file created by another process between our read and our create is read on
  // the second.
  for (int round = 0; round < 2; ++round) {
    Result<std::optional<std::string>> kept = readPasswordFile(path);
    if (!kept) return kept.error();
    if (kept->has_value()) return std::move(**kept);
    std::string password = RandomText(kGeneratedLength, kPasswordAlphabet);
    const Result<bool> created = createPasswordFile(path, password);
    if (!created) return created.error();
    if (*created) {
      log::Info("已生成初始管理员密码，保存在 " + path.string());
      return password;
    }
  }
  return Error{"无法创建初始管理员密码文件 " + path.string() + ": 文件被同时创建又删除"};
}

Result<std::string> ReplaceAdminPasswordFile(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kAdminPasswordFile;
  std::filesystem::path fresh = path;
  fresh += ".new";
  ::unlink(fresh.c_str());  // what an interrupted replacement left
  std::string password = RandomText(kGeneratedLength, kPasswordAlphabet);
  const Result<bool> created = createPasswordFile(fresh, password);
  if (!created) return created.error();
  if (!*created) return Error{"无法创建初始管理员密码文件 " + fresh.string() + ": 文件已存在"};
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    const std::string reason = errnoText();
    ::unlink(fresh.c_str());
    return Error{"无法替换初始管理员密码文件 " + path.string() + ": " + reason};
  }
  const UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return password;
}

}  // namespace stashly
