/*
 * Answers the chunked-upload endpoints by calling the chunk service and writing its results as
 * JSON replies. Every handler starts with the upload guard, and the first refusal ends its
 * coroutine. Opening a session returns an upload id, which the other four endpoints take from the
 * path. Where bytes are about to be written, the disk's free room is checked before the service
 * acts. Completion also holds a limiter slot, committed only once the service has succeeded. The
 * service's error text is passed on, but each endpoint fixes the status it is sent with.
 */
#include "handlers/chunk_handler.h"

#include <algorithm>
#include <limits>

#include "handlers/error_reply.h"
#include "handlers/guards.h"
#include "handlers/upload_checks.h"
#include "http/envelope.h"
#include "http/json_binding.h"
#include "services/chunk_service.h"
#include "utils/codes.h"
#include "utils/decimal.h"
#include "utils/disk_reserve.h"
#include "utils/request_limiter.h"

namespace stashly {
namespace {

// A path index as a decimal integer with an optional sign: other text gives 0, and a number
// beyond the 64-bit range its nearest end.
int64_t ChunkIndex(std::string_view text) { return ReadDecimal(text).value; }

// The SHA-256 of an uploaded part: as computed while it arrived, else from its content.
Result<std::string> PartDigest(const FormFile& file) {
  // An empty digest means none was computed on arrival; only then is the content hashed here, from
  // memory or from the spilled file.
  if (!file.sha256().empty()) return file.sha256();
  if (file.InMemory()) return SHA256(file.Data());
  return SHA256File(file.Path());
}

// A declared file size as the bytes a completed upload will take on the disk.
int64_t SpaceOf(int64_t file_size) { return std::max<int64_t>(file_size, 0); }

// Keeps the order of the vector and writes an empty one as []; callers that want null must decide
// that before calling.
void WriteIndexes(JsonWriter& json, const std::vector<int64_t>& indexes) {
  json.BeginArray();
  for (const int64_t index : indexes) json.Int(index);
  json.EndArray();
}

// The members in ascending key order, as every answer of this group has always had them.
Reply SessionReply(const UploadSession& session) {
  return Success([&session](JsonWriter& json) {
    json.BeginObject()
        .Key("chunk_size")
        .Int(session.chunk_size)
        .Key("existed")
        .Bool(false)
        .Key("total_chunks")
        .Int(session.total_chunks)
        .Key("upload_id")
        .String(session.upload_id)
        .Key("uploaded_chunks");
    // Only an absent list becomes null here; a list that is present but empty is written as [].
    // StatusReply differs: it has no absent state and writes null for an empty list.
    if (session.uploaded_chunks) {
      WriteIndexes(json, *session.uploaded_chunks);
    } else {
      json.Null();
    }
    json.EndObject();
  });
}

Reply StoredChunkReply(const StoredChunk& chunk) {
  return Success([&chunk](JsonWriter& json) {
    json.BeginObject().Key("chunk_hash").String(chunk.chunk_hash);
    // The key is left out rather than sent as false, so its absence means the chunk was not
    // skipped.
    if (chunk.skipped) json.Key("skipped").Bool(true);
    json.EndObject();
  });
}

// The stored indexes are null when there is none.
Reply StatusReply(const UploadStatus& status) {
  return Success([&status](JsonWriter& json) {
    json.BeginObject()
        .Key("chunk_size")
        .Int(status.chunk_size)
        .Key("file_name")
        .String(status.file_name)
        .Key("file_size")
        .Int(status.file_size)
        .Key("progress")
        .Double(status.progress)
        .Key("total_chunks")
        .Int(status.total_chunks)
        .Key("upload_id")
        .String(status.upload_id)
        .Key("uploaded_chunks");
    if (status.uploaded_chunks.empty()) {
      json.Null();
    } else {
      WriteIndexes(json, status.uploaded_chunks);
    }
    json.EndObject();
  });
}

Reply CompletedReply(const ShareAnswer& share) {
  return Success([&share](JsonWriter& json) {
    json.BeginObject().Key("code").String(share.code).Key("name").String(share.name).EndObject();
  });
}

}  // namespace

// Only references are kept, so all four objects must outlive the handler and any coroutine it has
// started.
ChunkHandler::ChunkHandler(const RequestGuards& guards, ChunkService& chunks,
                           const DiskReserve& disk, RequestLimiter& completions)
    : guards_(guards), chunkSvc_(chunks), disk_(disk), limiter_(completions) {}

boost::asio::awaitable<Reply> ChunkHandler::InitChunkUpload(Request& request) {
  // Runs before the body is read, so a refused request costs no body read.
  if (std::optional<Reply> refused = guards_.CheckUpload(request)) co_return std::move(*refused);
  const Result<std::string> body = co_await request.ReadJsonBody();
  std::string file_name;
  int64_t chunk_size = 0;
  int64_t file_size = 0;
  std::string file_hash;
  // The order matters: *body may be used only once the read has succeeded. A failed read and a
  // failed binding get the same 400.
  if (!body || !BindJson(*body, {{"file_name", &file_name},
                                 {"chunk_size", &chunk_size},
                                 {"file_size", &file_size},
                                 {"file_hash", &file_hash}})) {
    co_return ErrorReply(ErrorKind::kInvalidInput, kBadParameters);
  }
  // A negative size, say -5, asks for 0 bytes of room here; the service still receives the value
  // as sent.
  if (!disk_.HasRoomFor(SpaceOf(file_size))) co_return DiskFullReply();
  const Result<UploadSession> opened =
      chunkSvc_.InitChunkUpload(file_name, chunk_size, file_size, file_hash);
  // The kind of the service's error is dropped: every refusal to open a session is a 403 with the
  // error's own text.
  if (!opened) co_return ErrorReply(opened.error(), ErrorKind::kRefused);
  co_return SessionReply(*opened);
}

boost::asio::awaitable<Reply> ChunkHandler::UploadChunk(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckUpload(request)) co_return std::move(*refused);
  const std::string upload_id = request.Param("uploadId");
  const int64_t index = ChunkIndex(request.Param("chunkIndex"));
  // The session, the index and a declared length are checked before the body is read.
  const Result<int64_t> chunk_size = chunkSvc_.PrepareChunk(upload_id, index);
  if (!chunk_size) co_return ErrorReply(chunk_size.error(), ErrorKind::kInvalidInput);
  // The limit applies to the whole form body, not to the chunk alone, so it is derived from the
  // chunk size before it is compared with the declared length.
  const int64_t most = WithFormOverhead(*chunk_size);
  const std::optional<int64_t> declared = DeclaredLength(request);
  // A length equal to the limit passes. A request that declares none skips this check and is held
  // to the same limit by ReadForm.
  if (declared && *declared > most) {
    co_return ErrorReply(ErrorKind::kInvalidInput, ChunkTooLargeMessage(*chunk_size, *declared));
  }
  // Without a declared length the largest body that would be accepted is assumed.
  if (!disk_.HasRoomFor(declared.value_or(most))) co_return DiskFullReply();
  // Hashed while it arrives: the client is still sending then, and the spilled file is not read
  // again.
  Result<Form> form = co_await request.ReadForm(most, FileDigest::kSha256);
  // Reading stopped at the limit, so the true length is unknown; the message gives the smallest
  // one that is too large, for example 1001 when the limit is 1000.
  if (!form && form.error().kind == ErrorKind::kTooLarge) {
    co_return ErrorReply(ErrorKind::kInvalidInput, ChunkTooLargeMessage(*chunk_size, most + 1));
  }
  // A form that failed for another reason also leaves this null, so it gets the same answer as a
  // form without a "chunk" part.
  FormFile* file = form ? form->File("chunk") : nullptr;
  if (file == nullptr) co_return ErrorReply(ErrorKind::kInvalidInput, "未找到分片文件");
  bool unreadable = false;
  // The service gets callbacks instead of bytes and decides whether to hash or move the part. Both
  // callbacks hold a pointer into `form`, so `form` must stay alive until UploadChunk returns.
  const ChunkContent content{
      .size = file->size(),
      .digest =
          [file, &unreadable]() {
            Result<std::string> digest = PartDigest(*file);
            // Records that the digest itself failed, which the service's result alone would not
            // tell the handler.
            unreadable = !digest;
            return digest;
          },
      .move_to =
          [file](const std::filesystem::path& destination) { return file->MoveTo(destination); }};
  const Result<StoredChunk> stored = chunkSvc_.UploadChunk(upload_id, index, content);
  // Must come before the check of `stored`: otherwise a part that cannot be read would be answered
  // as the client's mistake, 400 instead of 500.
  if (unreadable) co_return ErrorReply(ErrorKind::kInternal, "分片读取失败");
  if (!stored) co_return ErrorReply(stored.error(), ErrorKind::kInvalidInput);
  co_return StoredChunkReply(*stored);
}

boost::asio::awaitable<Reply> ChunkHandler::CancelUpload(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckUpload(request)) co_return std::move(*refused);
  const Result<void> cancelled = chunkSvc_.CancelUpload(request.Param("uploadId"));
  // Any failure to cancel is answered as 404, whatever its kind; GetUploadStatus does the same.
  if (!cancelled) co_return ErrorReply(cancelled.error(), ErrorKind::kNotFound);
  co_return Success([](JsonWriter& json) { json.String("上传已取消"); });
}

boost::asio::awaitable<Reply> ChunkHandler::GetUploadStatus(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckUpload(request)) co_return std::move(*refused);
  const Result<UploadStatus> status = chunkSvc_.GetUploadStatus(request.Param("uploadId"));
  if (!status) co_return ErrorReply(status.error(), ErrorKind::kNotFound);
  co_return StatusReply(*status);
}

boost::asio::awaitable<Reply> ChunkHandler::CompleteUpload(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckUpload(request)) co_return std::move(*refused);
  // Taken before the body is read and held in the coroutine frame. Each early return below
  // destroys it without Commit, so a failed completion is not counted against the address.
  std::optional<RequestLimiter::Reservation> slot =
      limiter_.Reserve(guards_.ClientAddress(request));
  if (!slot) co_return ErrorReply(ErrorKind::kTooManyRequests, kTooManyRequests);
  const std::string upload_id = request.Param("uploadId");
  const Result<std::string> body = co_await request.ReadJsonBody();
  int64_t expire_value = 0;
  std::string expire_style;
  if (!body ||
      !BindJson(*body, {{"expire_value", &expire_value}, {"expire_style", &expire_style}})) {
    co_return ErrorReply(ErrorKind::kInvalidInput, kBadParameters);
  }
  // The merge writes the whole file once more before the chunks go.
  const Result<int64_t> file_size = chunkSvc_.DeclaredFileSize(upload_id);
  // A failed size lookup is not answered here; the request goes on to CompleteUpload, whose error
  // is the one reported.
  if (file_size && !disk_.HasRoomFor(SpaceOf(*file_size))) co_return DiskFullReply();
  const Result<ShareAnswer> completed =
      chunkSvc_.CompleteUpload(upload_id, expire_value, expire_style);
  if (!completed) co_return ErrorReply(completed.error(), ErrorKind::kInvalidInput);
  // Has to follow the error check, since the limiter counts successful completions only.
  slot->Commit();
  co_return CompletedReply(*completed);
}

}  // namespace stashly
