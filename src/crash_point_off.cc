// The definition of CrashPoint that the shipped program links: no point ever stops it.

#include "utils/crash_point.h"

namespace stashly {

void CrashPoint(std::string_view /*name*/) {}

}  // namespace stashly
