#pragma once

#include <boost/json/object.hpp>

#include "utils/result.h"

namespace stashly {

// Readies a settings update sent by the console for AppSettings::UpdateConfig, in this order:
//   1. drops `themesChoices` (the list of themes is fixed);
//   2. refuses the update with "管理员密码不能为空" when `admin_token` is missing, null or "";
//   3. turns errorCount, errorMinute, max_save_seconds, onedrive_proxy, openUpload, port,
//      s3_proxy, uploadCount, uploadMinute and uploadSize into integers: a number is truncated
//      toward zero (one outside the int64 range becomes the int64 minimum) and a text that is a
//      decimal integer within the int64 range, with an optional "+" or "-", becomes that integer;
//   4. turns `opacity` given as a text that is a finite decimal number into that number;
//   5. turns every other integer, at any depth, into a double: numbers read back from the stored
//      document are doubles, so a setting reads the same before and after a restart (the name
//      1234567 reads "1.234567e+06" at once, not only after the next start).
// Texts and other values are left as they are. On a refusal `values` may already lack `themesChoices`, and
// nothing else is changed. Pure; thread-safe for distinct objects.
Result<void> PrepareConfigUpdate(boost::json::object& values);

}  // namespace stashly
