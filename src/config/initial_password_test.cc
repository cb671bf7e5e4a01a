/*
 * Checks the three sources of the initial administrator password: the environment variable, the
 * kept file and the generator. Each test starts with the variable unset and an empty temporary
 * folder, so neither the surrounding environment nor an earlier test can decide the result. Files
 * are written and read as raw bytes, which lets the tests compare line ends exactly.
 */
#include "config/initial_password.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace stashly {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

class InitialPasswordTest : public testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before unsetenv, because the pointer from getenv may not outlive a
    // change to the environment.
    if (const char* given = std::getenv(kVariable)) saved_variable_ = given;
    unsetenv(kVariable);
    // mkdtemp needs the six X at the end and writes the chosen name over them, so the pattern has
    // to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "stashly-pw-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "initial-admin-password";
  }

  void TearDown() override {
    if (saved_variable_) {
      setenv(kVariable, saved_variable_->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
    // With an error code remove_all reports a failed clean-up without throwing.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void WriteFile(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }

  std::string ReadFile() {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr const char* kVariable = "STASHLY_ADMIN_PASSWORD";
  // Empty when the variable was not set before the test, which TearDown must tell apart from a
  // variable set to an empty text.
  std::optional<std::string> saved_variable_;
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

TEST_F(InitialPasswordTest, EnvironmentWinsOverFile) {
  WriteFile("from-file\n");
  setenv(kVariable, "from-env", 1);
  const Result<std::string> password = InitialAdminPassword(dir_);
  ASSERT_TRUE(password.has_value()) << password.error().message;
  EXPECT_EQ(*password, "from-env");
  // The file is neither consulted nor rewritten when the variable gives the password.
  EXPECT_EQ(ReadFile(), "from-file\n");
}

TEST_F(InitialPasswordTest, ReadsExistingFile) {
  struct Case {
    const char* name;
    const char* content;
    const char* password;
  };
  const Case cases[] = {
      {"TrailingLineFeed", "kept secret\n", "kept secret"},
      {"NoLineFeed", "kept secret", "kept secret"},
      {"WindowsLineEnd", "kept secret\r\n", "kept secret"},
      {"InnerSpacesKept", " a b \n", " a b "},
  };
  setenv(kVariable, "", 1);  // set but empty counts as not given
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the stream truncates the file, so each case replaces the content of the one before.
    WriteFile(c.content);
    const Result<std::string> password = InitialAdminPassword(dir_);
    ASSERT_TRUE(password.has_value()) << password.error().message;
    EXPECT_EQ(*password, c.password);
    // Line ends are trimmed only from the answer; the file keeps its bytes.
    EXPECT_EQ(ReadFile(), c.content);
  }
}

TEST_F(InitialPasswordTest, GeneratesOncePrivatelyAndLogsOnlyThePath) {
  // Both streams are captured, so the check on the log holds whichever one the logger writes to.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Result<std::string> first = InitialAdminPassword(dir_);
  std::string log = testing::internal::GetCapturedStderr();
  log += testing::internal::GetCapturedStdout();

  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_THAT(*first, MatchesRegex("[A-Za-z0-9]{24}"));
  EXPECT_EQ(ReadFile(), *first + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_THAT(log, HasSubstr(file_.string()));
  EXPECT_THAT(log, Not(HasSubstr(*first)));

  // The second call finds the file and reads it back; once the file is removed, the third call has
  // to generate again.
  const Result<std::string> second = InitialAdminPassword(dir_);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, *first);

  std::filesystem::remove(file_);
  const Result<std::string> third = InitialAdminPassword(dir_);
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_NE(*third, *first);
}

TEST_F(InitialPasswordTest, ModeIsPrivateEvenUnderTightUmask) {
  // Under this umask a file asked for with 0600 is created as 0400, so the expected mode shows
  // that it is set again after creation. The old umask is restored before the first assertion,
  // since a failing one would leave the test early.
  const mode_t previous = ::umask(0377);
  const Result<std::string> password = InitialAdminPassword(dir_);
  ::umask(previous);
  ASSERT_TRUE(password.has_value()) << password.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(), *password + "\n");
}

TEST_F(InitialPasswordTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    // Runs inside the loop, after the clean-up there, and not while the table is built.
    std::function<void()> prepare;
    std::filesystem::path data_dir;
  };
  // Each case fails at a different step. A missing folder looks like a missing file when reading,
  // so the error comes from creating it. A lone line feed is trimmed to nothing and counts as
  // empty. A directory can be opened for reading, but reading from it fails.
  const Case cases[] = {
      {"MissingDataDirectory", [] {}, dir_ / "absent"},
      {"EmptyFile", [&] { WriteFile("\n"); }, dir_},
      {"FileIsDirectory", [&] { std::filesystem::create_directory(file_); }, dir_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears a file as well as a directory, and does not fail when there is nothing to
    // remove.
    std::filesystem::remove_all(file_);
    c.prepare();
    const Result<std::string> password = InitialAdminPassword(c.data_dir);
    ASSERT_FALSE(password.has_value());
    // This part is common to the messages for reading, creating and empty files, so one check
    // serves the three cases.
    EXPECT_THAT(password.error().message, HasSubstr("初始管理员密码文件"));
  }
}

}  // namespace
}  // namespace stashly
