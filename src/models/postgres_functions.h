#pragma once

#include <string_view>

namespace stashly {

// The SQL that creates instant_ns(text) on a PostgreSQL database, the same function the SQLite
// connections register: the instant a stored time denotes, in nanoseconds since the Unix epoch,
// read by ParseDbTime's rules; NULL for NULL, for any text ParseDbTime rejects and for a time
// outside the 64-bit range of nanoseconds (before 1677-09-21, after 2262-04-11). It never raises
// an error on bad text. A CREATE OR REPLACE, so running it again is harmless.
std::string_view PostgresInstantNsFunction();

}  // namespace stashly
