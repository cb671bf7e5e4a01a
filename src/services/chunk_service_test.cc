/*
 * Drives ChunkService through whole uploads, against a real database and real files: a session is
 * opened, chunks are sent, and the upload is completed, cancelled or queried. The fixture builds
 * the services over one settings object, one clock and one directory, so a test can compare the
 * answer with the table rows and the files on disk. Sessions and their chunks share the table
 * uploadchunk, and a completed upload moves on to filecodes. Some tests add a second ChunkService
 * over the same database to stand for another node or to defer merging.
 */
#include "services/chunk_service.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_settings.h"
#include "config/file_names.h"
#include "config/test_settings.h"
#include "models/database.h"
#include "models/schema.h"
#include "models/test_database.h"
#include "utils/codes.h"

namespace stashly {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// 64 bits wide, so products such as 10 * kMiB are not computed as int.
constexpr int64_t kMiB = 1 << 20;
// The whole answer of status, cancel and completion for an unknown id. UploadChunk answers a
// longer text that ends in ": record not found", so its tests spell that out.
constexpr std::string_view kMissing = "上传会话不存在";

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string,
// just like an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The members are declared in the order they depend on each other, so destruction starts with
// chunks_ and reaches the mutexes, the merge table, the files and the storage after it.
class ChunkServiceTest : public OnBothEngines<SettingsDatabaseTest> {
 protected:
  void SetUp() override {
    SettingsDatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // lines below would go on to use settings_ and db() half set up.
    if (HasFatalFailure()) return;
    root_ = dir_ / "data";
    // The lambda reads now_ at each call, so storage, file service and the paths that tests build
    // all follow the same moment.
    storage_.emplace(*settings_, root_, [this] { return now_; });
    files_.emplace(db(), *settings_, *storage_, [this] { return now_; });
    chunks_.emplace(db(), *settings_, *storage_, *files_, uploads_, ahead_);
  }

  ChunkService& chunks() { return *chunks_; }
  // Changes the settings object the services already use, so a new limit also applies to sessions
  // that are open.
  void SetUploadSize(int64_t bytes) { settings_->UpdateConfig({{"uploadSize", bytes}}); }

  // Opens a session and answers its upload id.
  std::string Open(int64_t file_size, int64_t chunk_size, std::string_view name = "report.pdf") {
    // The hash is "h" each time, so opening the same name and size again resumes the first
    // session. Tests that need separate sessions pass different names.
    const Result<UploadSession> opened = chunks().InitChunkUpload(name, chunk_size, file_size, "h");
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // result that holds a value.
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? opened->upload_id : "";
  }

  void Upload(const std::string& id, int64_t index, std::string_view bytes) {
    Upload(chunks(), id, index, bytes);
  }
  // Takes the service as a parameter for tests that run a second one beside chunks_.
  static void Upload(ChunkService& node, const std::string& id, int64_t index,
                     std::string_view bytes) {
    const Result<StoredChunk> stored = node.UploadChunk(id, index, bytes);
    // ASSERT_TRUE needs a function returning void and leaves only this helper: the calling test
    // carries on after a failure.
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
  }

  // Counts the session's own row as well as its chunks: 1 for a session just opened, 4 once three
  // chunks are stored.
  int64_t RowsOf(const std::string& upload_id) {
    return db()
        .Read([&](Connection& c) {
          return QueryInt(c, "SELECT count(*) FROM uploadchunk WHERE upload_id = ?", upload_id);
        })
        .value();
  }

  // A table name cannot be bound as a query parameter, so it is joined into the text. Callers pass
  // literals.
  int64_t Rows(std::string_view table) {
    const Result<int64_t> n = db().Read([&](Connection& c) {
      return QueryInt(c, "SELECT count(*) FROM `" + std::string(table) + "`");
    });
    return n.value();
  }

  // The condition matches any row, so the answer is definite only while filecodes holds a single
  // share. Tests that create several look them up by code or empty the table in between.
  std::optional<FileCodes> Share() {
    const Result<FileCodes> found =
        db().Read([](Connection& c) { return First<FileCodes>(c, "1 = 1"); });
    if (!found) return std::nullopt;
    return *found;
  }

  // `day` is the day of the session, which need not be today. The merged file lies directly in
  // this directory and the pieces under chunks/<id>/<index>.part.
  fs::path UploadDir(const std::string& id, Instant day) const {
    return root_ / "share/data" / GetDatePath(day) / id;
  }

  fs::path root_;
  // Read once per test and then held still. The cast is needed where the system clock's own tick
  // is not a nanosecond.
  Instant now_ =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Optional because the constructor arguments exist only after the base SetUp has run; emplace
  // builds the services then.
  std::optional<StorageService> storage_;
  std::optional<FileService> files_;
  // Also handed to the second services in the tests below, so that all of them lock an upload
  // through the same table.
  KeyedMutex uploads_;
  MergeAheadTable ahead_;
  std::optional<ChunkService> chunks_;
};

INSTANTIATE_ON_BOTH_ENGINES(ChunkServiceTest);

struct InitCase {
  const char* name;
  int64_t file_size;
  int64_t chunk_size;
  int64_t total_chunks;  // when `error` is empty
  std::string_view error;
};

// The cases share one database, so each compares the row count with the one just before it: one
// more row for an opened session, no change for a refusal.
TEST_P(ChunkServiceTest, InitChunkUploadCountsChunksOrRefusesStoringNothing) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The expected counts fit rounding up by (size + chunk - 1) / chunk: -3 with chunks of 5 gives 1
  // / 5 = 0, and the largest int64 plus 2 - 1 would overflow, hence the refusal. The limit is held
  // against whole chunks: 9 MiB in chunks of 4 MiB takes 3 * 4 = 12 MiB and is refused at 10 MiB,
  // although the file itself would fit.
  const InitCase cases[] = {
      {"TwoWholeChunks", 10 * kMiB, 5 * kMiB, 2, ""},
      {"OneByteMoreNeedsAThirdChunk", 10 * kMiB + 1, 5 * kMiB, 0,
       "文件大小超过限制，最大为 10.00 MB"},
      {"WholeChunkSpaceCounts", 9 * kMiB, 4 * kMiB, 0, "文件大小超过限制，最大为 10.00 MB"},
      {"EmptyFile", 0, 5 * kMiB, 0, ""},
      {"NegativeSizeTruncates", -3, 5, 0, ""},
      {"ZeroChunkSize", 10, 0, 0, "分片大小必须大于 0"},
      {"NegativeChunkSize", 10, -5, 0, "分片大小必须大于 0"},
      {"SumLeavesTheRange", max, 2, 0, "文件大小无效"},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows_before = Rows("uploadchunk");
    const Result<UploadSession> opened =
        chunks().InitChunkUpload(c.name, c.chunk_size, c.file_size, "hash");
    if (!c.error.empty()) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message, c.error);
      EXPECT_EQ(Rows("uploadchunk"), rows_before);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->total_chunks, c.total_chunks);
    EXPECT_EQ(opened->chunk_size, c.chunk_size);
    // A new session answers a list that is present but empty. A resumed one without chunks answers
    // no list at all, as the next test shows.
    EXPECT_EQ(opened->uploaded_chunks, std::vector<int64_t>{});
    EXPECT_THAT(opened->upload_id, testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(Rows("uploadchunk"), rows_before + 1);
  }
}

// The second request asks for chunks of 2 MiB but gets the stored 1 MiB and 3 chunks back. Indexes
// mean positions in the first layout, so a client has to go on with that one.
TEST_P(ChunkServiceTest, ResumeAnswersTheFirstSessionWithItsOwnChunkSize) {
  const std::string id = Open(3 * kMiB, kMiB);
  const Result<UploadSession> again =
      chunks().InitChunkUpload("report.pdf", 2 * kMiB, 3 * kMiB, "h");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->upload_id, id);
  EXPECT_EQ(again->chunk_size, kMiB);
  EXPECT_EQ(again->total_chunks, 3);
  EXPECT_EQ(again->uploaded_chunks, std::nullopt);

  Upload(id, 2, "c");
  Upload(id, 0, "a");
  const Result<UploadSession> resumed = chunks().InitChunkUpload("report.pdf", kMiB, 3 * kMiB, "h");
  ASSERT_TRUE(resumed.has_value());
  // The list follows the order of arrival, not of index. The extra parentheses keep the comma in
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(resumed->uploaded_chunks, (std::vector<int64_t>{2, 0}));
  // Another name is another file.
  EXPECT_NE(Open(3 * kMiB, kMiB, "other.pdf"), id);
}

// One request against an open session, along with the first check expected to answer it.
struct ChunkCase {
  const char* name;
  bool known_session;
  int64_t index;
  int64_t length;
  int64_t upload_size;     // set after opening; 0 keeps the default
  std::string_view error;  // empty: stored; "skipped": answered as stored already
};

// Several cases break two rules at once to pin down which check answers first: session, index,
// already stored, length, then cumulative size. The unknown session, for instance, also comes with
// a bad index and a bad length.
TEST_P(ChunkServiceTest, UploadChunkChecksInOrder) {
  // Each case: a session of 3 chunks of 4 bytes, chunk 0 stored.
  const ChunkCase cases[] = {
      {"UnknownSession", false, 9, 99, 0, "上传会话不存在: record not found"},
      {"IndexBelowZeroBeforeLength", true, -1, 99, 0, "无效的分片索引"},
      {"IndexEqualToTotal", true, 3, 4, 0, "无效的分片索引"},
      {"StoredChunkIsSkippedWhateverItsLength", true, 0, 99, 0, "skipped"},
      {"OneByteTooLong", true, 1, 5, 0, "分片大小超过声明值: 最大 4, 实际 5"},
      {"LengthBeforeCumulativeSize", true, 1, 5, 1, "分片大小超过声明值: 最大 4, 实际 5"},
      {"CumulativeSizeOverLimit", true, 1, 4, 7, "累计上传大小超过限制，最大为 0.00 MB"},
      {"CumulativeSizeAtLimit", true, 1, 4, 8, ""},
      {"ShortLastChunk", true, 2, 1, 0, ""},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a limit of a few bytes, under which a session of 12 bytes
    // could not be opened.
    SetUploadSize(10 * kMiB);
    // The case name serves as file name, which gives each case a session of its own.
    const std::string id = Open(12, 4, c.name);
    Upload(id, 0, "abcd");
    // Lowered only now, since opening would be refused under it. With 4 bytes stored and 4 more
    // coming the total is 8: a limit of 7 refuses it and a limit of 8 lets it through.
    if (c.upload_size != 0) SetUploadSize(c.upload_size);
    const std::string bytes(static_cast<size_t>(c.length), 'x');
    // Has the form of an upload id, 32 hex digits, but belongs to no session.
    const std::string target = c.known_session ? id : std::string(32, 'f');
    // The session and index checks can run before the chunk's body is read.
    const Result<int64_t> prepared = chunks().PrepareChunk(target, c.index);
    // PrepareChunk covers only the session and index checks. For all other cases, even the skipped
    // and the overlong chunk, it succeeds and answers the session's chunk size, 4.
    const bool refused_early =
        c.error.starts_with("上传会话不存在") || c.error.starts_with("无效的分片索引");
    if (refused_early) {
      EXPECT_FALSE(prepared.has_value());
      if (!prepared) {
        EXPECT_EQ(prepared.error().message, c.error);
      }
    } else {
      EXPECT_EQ(prepared.has_value() ? *prepared : -1, 4);
    }
    // Set by the digest callback, to show whether the service asked for the chunk's content at
    // all.
    bool digested = false;
    const ChunkContent content{.size = c.length,
                               .digest = [&]() -> Result<std::string> {
                                 digested = true;
                                 return SHA256(bytes);
                               },
                               .move_to = WriteBytes(bytes)};
    const Result<StoredChunk> stored = chunks().UploadChunk(target, c.index, content);
    // A refused or skipped chunk is never read.
    EXPECT_EQ(digested, c.error.empty());
    if (c.error == "skipped") {
      ASSERT_TRUE(stored.has_value());
      // The hash answered is that of the bytes stored first, not of the 99 bytes sent now.
      EXPECT_EQ(stored->chunk_hash, SHA256("abcd"));
      EXPECT_TRUE(stored->skipped);
      continue;
    }
    // Built from the real session's id even when the request named the unknown one.
    const fs::path part = root_ / "share/data" / GetDatePath() / id / "chunks" / id /
                          (std::to_string(c.index) + ".part");
    if (!c.error.empty()) {
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().message, c.error);
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->chunk_hash, SHA256(bytes));
    EXPECT_FALSE(stored->skipped);
    EXPECT_EQ(ReadFile(part), bytes);
  }
}

// The digest fails while move_to would work. The error must reach the caller unchanged, and
// neither a row nor a part file may be left behind.
TEST_P(ChunkServiceTest, AChunkThatCannotBeReadStoresNothing) {
  const std::string id = Open(8, 4);
  const ChunkContent unreadable{.size = 4,
                                .digest = []() -> Result<std::string> { return Error{"gone"}; },
                                .move_to = WriteBytes("abcd")};
  const Result<StoredChunk> stored = chunks().UploadChunk(id, 1, unreadable);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message, "gone");
  EXPECT_EQ(RowsOf(id), 1);  // the session alone
  EXPECT_FALSE(fs::exists(root_ / "share/data" / GetDatePath() / id / "chunks" / id / "1.part"));
}

// Eight threads send the same chunk at once. Their answers are ignored, because which of them
// stores it is open; only the resulting rows count.
TEST_P(ChunkServiceTest, SimultaneousUploadsOfOneChunkKeepOneRow) {
  const std::string id = Open(8, 4);
  std::vector<std::thread> senders;
  senders.reserve(8);
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&] { (void)chunks().UploadChunk(id, 1, "abcd"); });
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(Rows("uploadchunk"), 2);  // the session and one chunk
}

TEST_P(ChunkServiceTest, StatusReportsProgress) {
  const std::string id = Open(3 * kMiB, kMiB);
  Upload(id, 1, "b");
  const Result<UploadStatus> status = chunks().GetUploadStatus(id);
  ASSERT_TRUE(status.has_value());
  // Compared exactly, so the order of operations matters: 100.0 / 3.0 can differ from 1.0 / 3.0 *
  // 100 in the last bit.
  EXPECT_EQ(status->progress, 1.0 / 3.0 * 100);
  EXPECT_EQ(status->uploaded_chunks, std::vector<int64_t>{1});
  EXPECT_EQ(status->file_name, "report.pdf");
  EXPECT_EQ(status->file_size, 3 * kMiB);

  // A file without chunks counts as fully uploaded, where a plain division would be 0 by 0.
  const Result<UploadStatus> empty = chunks().GetUploadStatus(Open(0, kMiB, "empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->progress, 100.0);
  EXPECT_TRUE(empty->uploaded_chunks.empty());

  const Result<UploadStatus> unknown = chunks().GetUploadStatus("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, kMissing);
}

TEST_P(ChunkServiceTest, CancelRemovesChunksAndRows) {
  const std::string id = Open(8, 4);
  Upload(id, 0, "abcd");
  // Makes sure the part exists first, so that its absence below is the work of the cancellation.
  ASSERT_TRUE(fs::exists(UploadDir(id, now_) / "chunks" / id / "0.part"));
  ASSERT_TRUE(chunks().CancelUpload(id).has_value());
  EXPECT_FALSE(fs::exists(UploadDir(id, now_) / "chunks"));
  // The session's row goes along with its chunks, which is why a second cancellation finds no
  // session.
  EXPECT_EQ(Rows("uploadchunk"), 0);
  const Result<void> again = chunks().CancelUpload(id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kMissing);
}

// The chunks arrive as 2, 0, 1 and must still be joined by index.
TEST_P(ChunkServiceTest, CompleteMergesIntoAChunkedShare) {
  const std::string id = Open(10, 4, "my report.pdf");
  Upload(id, 2, "89");
  Upload(id, 0, "0123");
  Upload(id, 1, "4567");
  const Result<ShareAnswer> done = chunks().CompleteUpload(id, 2, "hour");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->name, "my report.pdf");

  const std::optional<FileCodes> share = Share();
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(done->code, share->Code);
  // The hash of the merged bytes, not the "h" that the client declared on opening.
  EXPECT_EQ(share->FileHash, SHA256("0123456789"));
  EXPECT_TRUE(share->IsChunked);
  EXPECT_EQ(share->UploadID, id);
  EXPECT_EQ(share->Size, 10);
  // The stored name has its space replaced by an underscore, while the answer above keeps the name
  // as the client gave it.
  EXPECT_EQ(share->UUIDFileName, "my_report.pdf");
  EXPECT_EQ(share->FilePath, "share/data/" + GetDatePath(now_) + "/" + id);
  EXPECT_EQ(ReadFile(root_ / share->FullFilePath()), "0123456789");
  EXPECT_FALSE(fs::exists(UploadDir(id, now_) / "chunks"));
  EXPECT_FALSE(fs::exists(root_ / (share->FullFilePath() + ".merging")));
  EXPECT_EQ(Rows("uploadchunk"), 0);

  // Completion used up the session, so neither another completion nor a late chunk can bring it
  // back.
  const Result<ShareAnswer> again = chunks().CompleteUpload(id, 2, "hour");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, kMissing);
  const Result<StoredChunk> late = chunks().UploadChunk(id, 0, "0123");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "上传会话不存在: record not found");
}

// Each case spoils a session of 9 bytes in chunks of 4 in its own way, then checks what is kept.
// Refusals the client can recover from leave the session and its chunks; exceeding the limit drops
// them.
TEST_P(ChunkServiceTest, CompleteRefusals) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> arrange;  // after chunks 0 and 1 of 3
    int64_t expire_value;
    std::string_view message_start;
    int64_t rows_left;  // of the session's 4 rows once all chunks are sent
    bool first_chunk_kept;
  };
  const Case cases[] = {
      {"Incomplete", [](const std::string&) {}, 1, "分片不完整", 3, true},
      {"LimitLoweredAfterOpening",
       [&](const std::string& id) {
         Upload(id, 2, "8");
         // 11 lies between the 9 bytes sent and the 12 that three whole chunks take, so the
         // refusal shows that whole chunks are counted.
         SetUploadSize(11);
       },
       1, "实际上传大小超过限制，最大为 0.00 MB", 0, false},
      {"ExpiryTooLong", [&](const std::string& id) { Upload(id, 2, "8"); }, 30,
       "限制最长时间为 7天，可换用其他方式", 4, true},
      // A chunk file the server lost is forgotten, so that it is listed as missing and sent again.
      {"ChunkFileMissing",
       [&](const std::string& id) {
         Upload(id, 2, "8");
         // Only the file goes. Its row still claims the chunk is stored until the completion
         // notices, which takes the rows from 4 to 3.
         fs::remove(UploadDir(id, now_) / "chunks" / id / "1.part");
       },
       1, "分片不完整", 3, true},
      // A merge the server could not finish keeps everything for another attempt.
      {"MergeFailed",
       [&](const std::string& id) {
         Upload(id, 2, "8");
         // A non-empty directory under the very name of the merged file, so that the file cannot
         // be put in place. The name has to match the case name, which is used as file name.
         fs::create_directories(UploadDir(id, now_) / "MergeFailed" / "in-the-way");
       },
       1, "文件合并失败: Is a directory", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the 11 bytes of an earlier case, under which this session could not be opened.
    SetUploadSize(10 * kMiB);
    const std::string id = Open(9, 4, c.name);
    Upload(id, 0, "0123");
    Upload(id, 1, "4567");
    c.arrange(id);
    const Result<ShareAnswer> done = chunks().CompleteUpload(id, c.expire_value, "day");
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error().message, StartsWith(std::string(c.message_start)));
    EXPECT_THAT(done.error().message, Not(HasSubstr(".part")));  // no server path in answers
    EXPECT_EQ(RowsOf(id), c.rows_left);
    EXPECT_EQ(fs::exists(UploadDir(id, now_) / "chunks" / id / "0.part"), c.first_chunk_kept);
    // Asks for a regular file rather than mere existence, because the MergeFailed case has put a
    // directory there.
    EXPECT_FALSE(fs::is_regular_file(UploadDir(id, now_) / c.name));
    // Only the merge that runs ahead of an open upload may stay, and only while it is open.
    const fs::path merging = MergeTempPath(UploadDir(id, now_), id);
    // The iterator throws if the directory is gone, so the test also relies on it outliving each
    // refusal.
    for (const auto& entry : fs::directory_iterator(UploadDir(id, now_), fs::directory_options{})) {
      if (c.rows_left > 0 && entry.path() == merging) continue;
      EXPECT_FALSE(IsTempFileName(entry.path().filename().string())) << entry.path();
    }
    EXPECT_EQ(Rows("filecodes"), 0);
  }
}

// Names of the longest length that storage keeps (255 bytes) complete like any other: no
// temporary name grows past the limit.
TEST_P(ChunkServiceTest, CompletesNamesOfTheLongestLength) {
  struct Case {
    const char* name;
    std::string file_name;
  };
  std::string chinese;
  // Each character takes three bytes in UTF-8: 85 * 3 = 255. The ASCII name reaches the same
  // length with 251 + 4.
  for (int i = 0; i < 85; ++i) chinese += "文";
  const Case cases[] = {
      {"ChineseCharacters", chinese},
      {"AsciiWithExtension", std::string(251, 'n') + ".bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.file_name.size(), 255u);
    const std::string id = Open(6, 4, c.file_name);
    Upload(id, 0, "0123");
    Upload(id, 1, "45");
    const Result<ShareAnswer> done = chunks().CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // Looked up by code, since the share of the first case is still there when the second
    // completes.
    const Result<FileCodes> share = files_->GetByCode(done->code);
    ASSERT_TRUE(share.has_value());
    EXPECT_EQ(share->UUIDFileName, c.file_name);
    EXPECT_EQ(ReadFile(root_ / share->FullFilePath()), "012345");
    EXPECT_EQ(RowsOf(id), 0);
  }
}

// A share's size is what was merged: chunks that do not add up to the declared size are
// refused, and those of a wrong length are forgotten so that the client can send them again.
TEST_P(ChunkServiceTest, CompleteRefusesChunksThatDoNotMakeTheDeclaredSize) {
  struct Case {
    const char* name;
    int64_t file_size;
    std::vector<std::string> chunks;  // as first sent, in chunks of 4 bytes
    const char* message;
    std::vector<int64_t> kept;        // indexes still stored after the refusal
    std::vector<std::string> resent;  // what is sent again for the forgotten indexes
  };
  // Each chunk has one right length: 4, or what remains for the last, 10 - 2 * 4 = 2. "45" in the
  // middle makes 4 + 2 + 2 = 8 bytes and only chunk 1 is dropped; "8" at the end makes 9 and only
  // chunk 2 is dropped. A size of -6 needs no chunks, so it gets as far as the comparison with 0
  // merged bytes.
  const Case cases[] = {
      {"ShortMiddleChunk",
       10,
       {"0123", "45", "89"},
       "文件大小与声明不符: 声明 10 字节, 实际 8 字节",
       {0, 2},
       {"4567"}},
      {"ShortLastChunk",
       10,
       {"0123", "4567", "8"},
       "文件大小与声明不符: 声明 10 字节, 实际 9 字节",
       {0, 1},
       {"89"}},
      {"NegativeDeclaredSize", -6, {}, "文件大小与声明不符: 声明 -6 字节, 实际 0 字节", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Open(c.file_size, 4, c.name);
    for (size_t i = 0; i < c.chunks.size(); ++i) Upload(id, static_cast<int64_t>(i), c.chunks[i]);
    const Result<ShareAnswer> refused = chunks().CompleteUpload(id, 1, "day");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(Rows("filecodes"), 0);
    EXPECT_FALSE(fs::exists(UploadDir(id, now_) / c.name));
    const Result<UploadStatus> status = chunks().GetUploadStatus(id);
    ASSERT_TRUE(status.has_value());
    std::vector<int64_t> stored = status->uploaded_chunks;
    // The status lists chunks by arrival, so they are sorted before the comparison.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.kept);
    // The negative size has nothing to send again and could not be completed anyway.
    if (c.resent.empty()) continue;

    const std::vector<int64_t> all = {0, 1, 2};
    // Steps through `resent` only at the gaps: with chunks 0 and 2 kept, index 1 takes resent[0].
    size_t next = 0;
    for (const int64_t index : all) {
      if (std::find(c.kept.begin(), c.kept.end(), index) == c.kept.end()) {
        Upload(id, index, c.resent[next++]);
      }
    }
    const Result<ShareAnswer> done = chunks().CompleteUpload(id, 1, "day");
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(Share()->Size, 10);
    EXPECT_EQ(ReadFile(root_ / Share()->FullFilePath()), "0123456789");
    // Empties the table so that the next case again starts with no shares and Share() finds its
    // own.
    Run({"DELETE FROM filecodes"});
  }
}

// Chunks that reach two nodes in turn are merged ahead by the node that stored chunk 0, which
// takes up the chunks that the other stored; the other never starts a merge over it.
TEST_P(ChunkServiceTest, ChunksSpreadOverTwoNodesAreMergedAheadByOne) {
  // A table of its own stands for the other node's memory, while database, storage and upload
  // locks are shared.
  MergeAheadTable other_ahead;
  ChunkService other(db(), *settings_, *storage_, *files_, uploads_, other_ahead);
  const std::string id = Open(16, 4);
  ChunkService* const nodes[] = {&chunks(), &other};
  const std::string parts[] = {"0123", "4567", "89ab", "cdef"};
  // Chunks 0 and 2 go to the first node, 1 and 3 to the other.
  for (int i = 0; i < 4; ++i) Upload(*nodes[i % 2], id, i, parts[i]);
  EXPECT_EQ(other_ahead.size(), 0u);
  // The completion reads no chunk again: a change to chunk 0 since is not seen.
  std::ofstream(UploadDir(id, now_) / "chunks" / id / "0.part", std::ios::binary) << "ABCD";
  const Result<ShareAnswer> done = chunks().CompleteUpload(id, 1, "day");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(ReadFile(root_ / Share()->FullFilePath()), "0123456789abcdef");
  EXPECT_EQ(Share()->FileHash, SHA256("0123456789abcdef"));
}

// With a runner, a stored chunk is answered first and merged by a task: one task per upload
// while it waits, which takes up every chunk stored until it runs.
TEST_P(ChunkServiceTest, MergesAheadInATaskAfterTheAnswer) {
  // Tasks are only collected here and run by hand, so the test decides when a merge happens
  // relative to uploads and completion.
  std::vector<std::function<void()>> tasks;
  // Shares ahead_ with the fixture, which lets the test watch merges begin and end through its
  // size.
  ChunkService later(db(), *settings_, *storage_, *files_, uploads_, ahead_, nullptr,
                     [&tasks](std::function<void()> task) { tasks.push_back(std::move(task)); });
  const std::string id = Open(16, 4);
  Upload(later, id, 1, "4567");
  Upload(later, id, 0, "0123");
  Upload(later, id, 2, "89ab");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(ahead_.size(), 0u);
  tasks[0]();
  EXPECT_EQ(ahead_.size(), 1u);

  // Chunks 0 to 2 are merged: the completion reads them no more, and merges chunk 3 itself
  // before the task of chunk 3 runs. That task then finds the upload gone and leaves nothing.
  const fs::path chunk_dir = UploadDir(id, now_) / "chunks" / id;
  for (const char* name : {"0.part", "1.part", "2.part"}) {
    // Wrong bytes on purpose: if the completion read these parts again, the merged file would
    // contain XXXX.
    std::ofstream(chunk_dir / name, std::ios::binary) << "XXXX";
  }
  // The first task has already run, so this chunk needs a second one.
  Upload(later, id, 3, "cdef");
  ASSERT_EQ(tasks.size(), 2u);
  const Result<ShareAnswer> done = later.CompleteUpload(id, 1, "day");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(ReadFile(root_ / Share()->FullFilePath()), "0123456789abcdef");
  EXPECT_EQ(Share()->FileHash, SHA256("0123456789abcdef"));
  // Runs after the upload is complete and must neither bring back the table entry nor leave a
  // temporary file.
  tasks[1]();
  EXPECT_EQ(ahead_.size(), 0u);
  EXPECT_FALSE(fs::exists(MergeTempPath(UploadDir(id, now_), id)));
  EXPECT_EQ(RowsOf(id), 0);
}

// 8 days is refused and 7 accepted, so the limit itself is allowed. The refusal costs the client
// nothing: the chunk is not sent again.
TEST_P(ChunkServiceTest, CompletesAfterARefusedExpiry) {
  const std::string id = Open(4, 4);
  Upload(id, 0, "0123");
  ASSERT_FALSE(chunks().CompleteUpload(id, 8, "day").has_value());
  const Result<ShareAnswer> done = chunks().CompleteUpload(id, 7, "day");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(ReadFile(root_ / Share()->FullFilePath()), "0123");
}

// No chunk is ever sent; a session of zero chunks is complete as soon as it is open.
TEST_P(ChunkServiceTest, EmptyFileCompletesIntoAnEmptyShare) {
  const std::string id = Open(0, 4);
  const Result<ShareAnswer> done = chunks().CompleteUpload(id, 1, "forever");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_THAT(done->code, testing::MatchesRegex("[A-Z0-9]{5}"));
  EXPECT_EQ(Share()->FileHash, SHA256(""));
  EXPECT_EQ(ReadFile(root_ / Share()->FullFilePath()), "");
}

TEST_P(ChunkServiceTest, SessionKeepsTheDirectoryOfItsFirstDay) {
  const std::string id = Open(8, 4);
  const Instant yesterday = now_ - hours(24);
  // Moves the session to the day before, as if the upload had run past midnight. Only the
  // session's row exists yet, so the update without a condition touches nothing else.
  Run({"UPDATE uploadchunk SET created_at = '" + FormatDbTime(InLocalZone(yesterday)) + "'"});
  Upload(id, 0, "0123");
  Upload(id, 1, "4567");
  EXPECT_TRUE(fs::exists(UploadDir(id, yesterday) / "chunks" / id / "1.part"));
  const Result<ShareAnswer> done = chunks().CompleteUpload(id, 1, "day");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // The merged file lands in yesterday's directory too: the path follows the session's creation
  // time, not the clock.
  EXPECT_EQ(ReadFile(UploadDir(id, yesterday) / "report.pdf"), "01234567");
}

TEST_P(ChunkServiceTest, SimultaneousCompletionsMergeOnce) {
  const std::string id = Open(8, 4);
  Upload(id, 0, "0123");
  Upload(id, 1, "4567");
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    clients.emplace_back([&, i] {
      const Result<ShareAnswer> done = chunks().CompleteUpload(id, 1, "day");
      outcomes[i] = done ? "ok" : done.error().message;
    });
  }
  for (std::thread& t : clients) t.join();
  // Which client wins is open. The other three find the session already gone.
  EXPECT_THAT(outcomes, testing::UnorderedElementsAre("ok", kMissing, kMissing, kMissing));
  EXPECT_EQ(Rows("filecodes"), 1);
}

}  // namespace
}  // namespace stashly
