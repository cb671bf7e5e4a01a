#pragma once

#include <string>
#include <string_view>

#include "models/db_time.h"

namespace stashly {

// File-name and path functions that decide where stored files lie. All are pure (apart from
// GetDatePath() reading the clock and the local zone) and thread-safe.

// A safe file name made from a name as a client sent it: what follows the last "/" or "\", with
// each of \ / : * ? " < > | and the space replaced by "_", runs of "_" collapsed to one, and
// every "." and "_" removed from both ends; at most its first 255 bytes. Never empty and never
// "." or "..": a name with nothing left gives "unnamed_file". Other characters, letters of any
// script included, pass unchanged.
std::string SanitizeFilename(std::string_view name);

// The extension of `name` with its dot (".pdf"): the text from the last "." that comes after the
// last "/" or "\" to the end; empty when there is no such dot.
std::string GetFileExtension(std::string_view name);

// `name` without its extension (GetFileExtension).
std::string GetFilePrefix(std::string_view name);

// Whether `name` denotes an entry directly inside a folder: not empty, not "." or "..", and
// without "/", "\" or NUL.
bool IsPlainName(std::string_view name);

// The local date of `now` as "%04d/%02d/%02d", such as "2024/11/05".
std::string GetDatePath(Instant now);
// The local date of today, as above.
std::string GetDatePath();

}  // namespace stashly
