#include "handlers/chunk_handler.h"

#include <algorithm>
#include <limits>

#include <boost/json/value.hpp>

#include "handlers/guards.h"
#include "handlers/upload_checks.h"
#include "http/envelope.h"
#include "http/json_binding.h"
#include "utils/codes.h"
#include "utils/decimal.h"

namespace stashly {
namespace {

constexpr std::string_view kBadParameters = "参数错误";

// A path index as a decimal integer with an optional sign: other text gives 0, and a number
// beyond the 64-bit range its nearest end.
int64_t ChunkIndex(std::string_view text) { return ReadDecimal(text).value; }

// The SHA-256 of an uploaded part, read from its temporary file when it is not in memory.
Result<std::string> PartDigest(const FormFile& file) {
  if (file.InMemory()) return SHA256(file.Data());
  return SHA256File(file.Path());
}

// A declared file size as the bytes a completed upload will take on the disk.
int64_t SpaceOf(int64_t file_size) { return std::max<int64_t>(file_size, 0); }

}  // namespace

ChunkHandler::ChunkHandler(Database& db, AppSettings& settings, const TrustedProxies& proxies,
                           const DiskReserve& disk)
    : db_(db),
      settings_(settings),
      proxies_(proxies),
      disk_(disk),
      storage_(settings),
      files_(db, settings, storage_),
      chunkSvc_(db, settings, storage_, files_),
      jwt_(AdminJWTUtil(settings)) {}

std::optional<Reply> ChunkHandler::checkUploadPermission(const Request& request) const {
  return stashly::checkUploadPermission(request, settings_, jwt_);
}

std::string ChunkHandler::resolveIP(const Request& request) const {
  return stashly::resolveIP(request, proxies_);
}

boost::asio::awaitable<Reply> ChunkHandler::InitChunkUpload(Request& request) {
  if (std::optional<Reply> refused = checkUploadPermission(request)) {
    co_return std::move(*refused);
  }
  const Result<std::string> body = co_await request.ReadJsonBody();
  std::string file_name;
  int64_t chunk_size = 0;
  int64_t file_size = 0;
  std::string file_hash;
  if (!body || !BindJson(*body, {{"file_name", &file_name},
                                 {"chunk_size", &chunk_size},
                                 {"file_size", &file_size},
                                 {"file_hash", &file_hash}})) {
    co_return Envelope(400, kBadParameters);
  }
  if (!disk_.HasRoomFor(SpaceOf(file_size))) co_return DiskFullReply();
  const Result<boost::json::object> opened =
      chunkSvc_.InitChunkUpload(file_name, chunk_size, file_size, file_hash);
  if (!opened) co_return Envelope(403, opened.error().message);
  co_return Success(boost::json::value(*opened));
}

boost::asio::awaitable<Reply> ChunkHandler::UploadChunk(Request& request) {
  if (std::optional<Reply> refused = checkUploadPermission(request)) {
    co_return std::move(*refused);
  }
  const std::string upload_id = request.Param("uploadId");
  const int64_t index = ChunkIndex(request.Param("chunkIndex"));
  // The session, the index and a declared length are checked before the body is read.
  const Result<int64_t> chunk_size = chunkSvc_.PrepareChunk(upload_id, index);
  if (!chunk_size) co_return Envelope(400, chunk_size.error().message);
  const int64_t most = WithFormOverhead(*chunk_size);
  const std::optional<int64_t> declared = DeclaredLength(request);
  if (declared && *declared > most) {
    co_return Envelope(400, ChunkTooLargeMessage(*chunk_size, *declared));
  }
  if (!disk_.HasRoomFor(declared.value_or(most))) co_return DiskFullReply();
  Result<Form> form = co_await request.ReadForm(most);
  if (!form && form.error().kind == ErrorKind::kTooLarge) {
    co_return Envelope(400, ChunkTooLargeMessage(*chunk_size, most + 1));
  }
  FormFile* file = form ? form->File("chunk") : nullptr;
  if (file == nullptr) co_return Envelope(400, "未找到分片文件");
  bool unreadable = false;
  const ChunkContent content{
      .size = file->size(),
      .digest =
          [file, &unreadable]() {
            Result<std::string> digest = PartDigest(*file);
            unreadable = !digest;
            return digest;
          },
      .move_to =
          [file](const std::filesystem::path& destination) { return file->MoveTo(destination); }};
  const Result<boost::json::object> stored = chunkSvc_.UploadChunk(upload_id, index, content);
  if (unreadable) co_return Envelope(500, "分片读取失败");
  if (!stored) co_return Envelope(400, stored.error().message);
  co_return Success(boost::json::value(*stored));
}

boost::asio::awaitable<Reply> ChunkHandler::CancelUpload(Request& request) {
  if (std::optional<Reply> refused = checkUploadPermission(request)) {
    co_return std::move(*refused);
  }
  const Result<void> cancelled = chunkSvc_.CancelUpload(request.Param("uploadId"));
  if (!cancelled) co_return Envelope(404, cancelled.error().message);
  co_return Success(boost::json::value("上传已取消"));
}

boost::asio::awaitable<Reply> ChunkHandler::GetUploadStatus(Request& request) {
  if (std::optional<Reply> refused = checkUploadPermission(request)) {
    co_return std::move(*refused);
  }
  const Result<boost::json::object> status = chunkSvc_.GetUploadStatus(request.Param("uploadId"));
  if (!status) co_return Envelope(404, status.error().message);
  co_return Success(boost::json::value(*status));
}

boost::asio::awaitable<Reply> ChunkHandler::CompleteUpload(Request& request) {
  if (std::optional<Reply> refused = checkUploadPermission(request)) {
    co_return std::move(*refused);
  }
  std::optional<IpRateLimiter::Reservation> slot = limiter_.Reserve(resolveIP(request));
  if (!slot) co_return Envelope(423, "请求次数过多，请稍后再试");
  const std::string upload_id = request.Param("uploadId");
  const Result<std::string> body = co_await request.ReadJsonBody();
  int64_t expire_value = 0;
  std::string expire_style;
  if (!body ||
      !BindJson(*body, {{"expire_value", &expire_value}, {"expire_style", &expire_style}})) {
    co_return Envelope(400, kBadParameters);
  }
  // The merge writes the whole file once more before the chunks go.
  const Result<int64_t> file_size = chunkSvc_.DeclaredFileSize(upload_id);
  if (file_size && !disk_.HasRoomFor(SpaceOf(*file_size))) co_return DiskFullReply();
  const Result<boost::json::object> completed =
      chunkSvc_.CompleteUpload(upload_id, expire_value, expire_style);
  if (!completed) co_return Envelope(400, completed.error().message);
  slot->Commit();
  co_return Success(boost::json::value(*completed));
}

}  // namespace stashly
