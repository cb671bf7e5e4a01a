/*
 * Runs MaskSecrets over a table of request targets and compares the whole returned text, for
 * parameters to be masked and for lookalikes to be left alone.
 */
#include "utils/log.h"

#include <gtest/gtest.h>

namespace stashly::log {
namespace {

TEST(MaskSecretsTest, HidesTheValuesOfSecretParametersOnly) {
  // A name has to match whole: keyword and keycode keep their values, and a code without "=" gains
  // no mask.
  const struct {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/share/download?key=4f2a9c&code=12345", "/share/download?key=***&code=***"},
      {"/share/select/?code=AB12C", "/share/select/?code=***"},
      {"/admin/file/list?page=2&size=10&keyword=report",
       "/admin/file/list?page=2&size=10&keyword=report"},
      {"/x?KEY=1&Token=2&password=&other=3", "/x?KEY=***&Token=***&password=***&other=3"},
      {"/x?code&keycode=1&a=b=c", "/x?code&keycode=1&a=b=c"},
      {"/x?admin_token=p%40ss&&secret=s", "/x?admin_token=***&&secret=***"},
      {"/no/query", "/no/query"},
      {"/x?", "/x?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(MaskSecrets(c.target), c.logged);
  }
}

}  // namespace
}  // namespace stashly::log
