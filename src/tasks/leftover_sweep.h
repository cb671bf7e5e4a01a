#pragma once

#include <chrono>
#include <filesystem>

#include "models/db_time.h"
#include "utils/unique_fd.h"

namespace stashly {

class AppSettings;
class Database;

// How old a leftover must be before a sweep beside a running server removes it: far longer than
// any write, merge or upload body takes between two touches of its file, so nothing in progress
// is ever touched.
inline constexpr std::chrono::hours kLeftoverMargin{6};

// Removes what an interrupted write, merge, upload or deletion can leave in the storage, when it
// was last changed (status change included) more than `margin` before `now`:
// - temporary files of writes and merges (".stashly-*.tmp", "*.merging") in the share folders
//   and in chunk folders;
// - spill files of request bodies ("stashly-upload-*") in `spill_dir`;
// - stored files in the share folders ([prefix/]share/data/<yyyy>/<mm>/<dd>/<32 hex>/<name>) that
//   no share record names;
// - chunk folders (<...>/<32 hex>/chunks/<upload id>) of uploads that have no row left.
// Chunk files of live uploads stay whatever their age. The share folders searched are those of
// every storage_path prefix that a record or the current setting names; only the layout above is
// touched, never the local folder, the database or anything else under `data_root`. Each
// removal is logged with its path; failures are ignored. Thread-safe; with a margin of 0 it
// must run while nothing is written (at start-up, before serving).
void SweepLeftovers(Database& db, const AppSettings& settings,
                    const std::filesystem::path& data_root, const std::filesystem::path& spill_dir,
                    Instant now, std::chrono::nanoseconds margin);

// Takes an exclusive lock (flock) on the folder `dir` itself for as long as the descriptor is
// held: a held lock tells a starting process that no other one serves the same folder. Leaves no
// file behind. An invalid descriptor when another process holds it or the folder cannot be
// opened.
UniqueFd LockFolder(const std::filesystem::path& dir);

}  // namespace stashly
