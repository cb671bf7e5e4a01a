#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "config/data_root.h"
#include "ops/copy_plan.h"
#include "utils/result.h"

namespace stashly {

// A backup folder looks like the service's working directory, plus a file that says it is
// complete:
//   stashly-backup.txt              written last: what made the backup, when, and what it holds;
//                                   a folder without it is not a finished backup
//   data/parcelhaven.db             the database as of one moment (SQLite's online backup),
//                                   without upload sessions that had not finished
//   data/<file_path>/<file name>    the stored file of every share in that database
//   data/local/...                  the local folder, as it was when copied
//   data/initial-admin-password     when there is one
// The folder of request bodies in progress, temporary files, the chunks of unfinished uploads
// and the themes (which the program unpacks again when they are missing) are not part of it.
inline constexpr std::string_view kBackupMarker = "stashly-backup.txt";

struct BackupSummary {
  int64_t shares = 0;  // in the copied database
  int64_t files = 0;   // copied, the local folder's included
  int64_t bytes = 0;
};

// Copies the database in `data_root` and the files it refers to into `dir`, which must not exist
// yet (it is made, readable by its owner only) or be an empty folder, and must not lie inside
// `data_root`. Safe while the service runs in another process: the database is copied first, as
// of one moment, and then the stored files of the shares in that copy; a file stored later is
// not needed, and a share whose file was deleted meanwhile (it expired, say) is left out of the
// copy with a warning. `after_snapshot`, when set, runs between the two steps.
Result<BackupSummary> BackupData(const std::filesystem::path& data_root,
                                 const std::filesystem::path& dir, const OpsOutput& out,
                                 const std::function<void()>& after_snapshot = {});

struct RestoreSummary {
  int64_t shares = 0;
  int64_t files = 0;
  std::filesystem::path previous;  // where the replaced data folder now lies; empty if none
};

// Puts the backup in `dir` back as `data_root`. Refuses a folder that is not a finished backup
// or whose database fails SQLite's quick check, and a `data_root` whose database another process
// has open (the service must be stopped). The backup is copied next to `data_root` first; only
// then is an existing `data_root` renamed to `data_root`.before-restore-<time> and the copy put
// in its place, so a restore that fails midway leaves `data_root` as it was.
Result<RestoreSummary> RestoreData(const std::filesystem::path& dir,
                                   const std::filesystem::path& data_root, const OpsOutput& out);

// Whether another connection, of this process or another, has the database `file` open: an
// Error saying so, or SQLite's message when the file cannot be opened. A file that is not a
// database is not in use.
Result<void> CheckDatabaseNotInUse(const std::filesystem::path& file);

}  // namespace stashly
