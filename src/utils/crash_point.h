#pragma once

#include <string_view>

namespace stashly {

// Marks a place where a crash leaves state on disk or in the database half done, such as between
// publishing a stored file and inserting its record. The shipped program links a definition that
// does nothing. The crash-test build links one that ends the process with SIGKILL when `name`
// is the point named by the environment variable STASHLY_CRASH_POINT at start, so that tests
// can stop the real program at a chosen point. Thread-safe.
void CrashPoint(std::string_view name);

}  // namespace stashly
