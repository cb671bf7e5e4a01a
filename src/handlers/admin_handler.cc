#include "handlers/admin_handler.h"

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>

#include "config/app_settings.h"
#include "config/config_update.h"
#include "config/setting_keys.h"
#include "handlers/error_reply.h"
#include "handlers/file_reply.h"
#include "handlers/guards.h"
#include "handlers/upload_checks.h"
#include "http/envelope.h"
#include "http/json_binding.h"
#include "models/file_codes_json.h"
#include "services/dashboard_service.h"
#include "services/file_service.h"
#include "services/local_folder.h"
#include "services/storage_service.h"
#include "utils/codes.h"
#include "utils/decimal.h"
#include "utils/disk_reserve.h"
#include "utils/jwt_util.h"
#include "utils/request_limiter.h"

namespace stashly {
namespace {

Reply BadRequest() { return ErrorReply(ErrorKind::kInvalidInput, kBadParameters); }

// A decimal integer with an optional sign filling the whole text; anything else, a number out of
// the int64 range included, is 0.
int64_t DecimalOrZero(std::string_view text) { return ParseDecimal(text).value_or(0); }

// A query parameter as DecimalOrZero reads it, or `absent` when the query lacks it.
int64_t QueryNumber(Request& request, std::string_view name, int64_t absent) {
  const std::string* value = request.Query(name);
  return value == nullptr ? absent : DecimalOrZero(*value);
}

std::string QueryText(Request& request, std::string_view name) {
  const std::string* value = request.Query(name);
  return value == nullptr ? std::string() : *value;
}

Reply FileListReply(const FileList& list, int64_t page, int64_t size) {
  return Success([&](JsonWriter& json) {
    json.BeginObject().Key("data").BeginArray();
    for (const FileCodes& record : list.files) WriteFileCodesJson(json, record);
    json.EndArray()
        .Key("page")
        .Int(page)
        .Key("size")
        .Int(size)
        .Key("total")
        .Int(list.total)
        .EndObject();
  });
}

Reply LocalListReply(const std::vector<LocalFile>& files) {
  return Success([&](JsonWriter& json) {
    json.BeginArray();
    for (const LocalFile& file : files) {
      json.BeginObject()
          .Key("ctime")
          .String(file.ctime)
          .Key("file")
          .String(file.file)
          .Key("size")
          .Int(file.size)
          .EndObject();
    }
    json.EndArray();
  });
}

}  // namespace

AdminHandler::AdminHandler(const RequestGuards& guards, const JWTUtil& signer,
                           AppSettings& settings, FileService& files, const StorageService& storage,
                           const DashboardService& dashboard, const DiskReserve& disk,
                           RequestLimiter& logins)
    : guards_(guards),
      jwt_(signer),
      settings_(settings),
      files_(files),
      storage_(storage),
      dashboard_(dashboard),
      disk_(disk),
      login_limiter_(logins) {}

bool AdminHandler::isAdminPassword(std::string_view password) const {
  const std::string expected = settings_.GetString(setting::kAdminToken);
  if (expected.empty()) return false;
  // Digests have one length, so the comparison takes the same time wherever the texts differ.
  const std::string given_digest = SHA256(password);
  const std::string expected_digest = SHA256(expected);
  return CRYPTO_memcmp(given_digest.data(), expected_digest.data(), expected_digest.size()) == 0;
}

boost::asio::awaitable<Reply> AdminHandler::Login(Request& request) {
  std::optional<RequestLimiter::Reservation> slot =
      login_limiter_.Reserve(guards_.ClientAddress(request));
  if (!slot) co_return ErrorReply(ErrorKind::kTooManyRequests, kTooManyRequests);
  const Result<std::string> body = co_await request.ReadJsonBody();
  std::string password;
  if (!body || !BindJson(*body, {{"password", &password}})) co_return BadRequest();
  if (!isAdminPassword(password)) {
    slot->Commit();
    co_return ErrorReply(ErrorKind::kUnauthorized, "密码错误");
  }
  const std::string token = jwt_.CreateTokenDefault({{"is_admin", true}});
  co_return Success(boost::json::object{{"token", token}, {"token_type", "Bearer"}});
}

boost::asio::awaitable<Reply> AdminHandler::Dashboard(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const DashboardFigures figures = dashboard_.Read();
  co_return Success(boost::json::object{
      {"totalFiles", figures.total_files},
      {"storageUsed", std::to_string(figures.storage_used)},
      {"sysUptime", figures.sys_uptime},
      {"yesterdayCount", figures.yesterday_count},
      {"yesterdaySize", std::to_string(figures.yesterday_size)},
      {"todayCount", figures.today_count},
      {"todaySize", std::to_string(figures.today_size)},
  });
}

boost::asio::awaitable<Reply> AdminHandler::GetConfig(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  co_return Success(boost::json::value(settings_.GetAllConfig()));
}

boost::asio::awaitable<Reply> AdminHandler::UpdateConfig(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const Result<std::string> body = co_await request.ReadJsonBody();
  boost::system::error_code ec;
  boost::json::value values;
  if (body) values = boost::json::parse(*body, ec);
  if (!body || ec || !values.is_object()) co_return BadRequest();
  if (const Result<void> prepared = PrepareConfigUpdate(values.as_object()); !prepared) {
    co_return ErrorReply(prepared.error());
  }
  settings_.UpdateConfig(values.as_object());
  co_return Success(boost::json::value("更新成功"));
}

boost::asio::awaitable<Reply> AdminHandler::FileList(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const int64_t page = QueryNumber(request, "page", 1);
  const int64_t size = QueryNumber(request, "size", 10);
  const stashly::FileList list = files_.ListFiles(page, size, QueryText(request, "keyword"));
  co_return FileListReply(list, page, size);
}

boost::asio::awaitable<Reply> AdminHandler::UpdateFile(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const Result<std::string> body = co_await request.ReadJsonBody();
  uint64_t id = 0;
  std::string code, prefix, suffix, expired_at;
  int64_t expired_count = 0;
  if (!body || !BindJson(*body, {{"id", &id},
                                 {"code", &code},
                                 {"prefix", &prefix},
                                 {"suffix", &suffix},
                                 {"expired_at", &expired_at},
                                 {"expired_count", &expired_count}})) {
    co_return BadRequest();
  }
  const Result<void> updated =
      files_.UpdateFile(id, code, prefix, suffix, expired_count, expired_at);
  if (!updated) co_return ErrorReply(updated.error(), ErrorKind::kInvalidInput);
  co_return Success(boost::json::value("更新成功"));
}

boost::asio::awaitable<Reply> AdminHandler::FileDelete(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const Result<std::string> body = co_await request.ReadJsonBody();
  uint64_t id = 0;
  if (!body || !BindJson(*body, {{"id", &id}})) co_return BadRequest();
  files_.DeleteFile(id);
  co_return Success(boost::json::value("删除成功"));
}

boost::asio::awaitable<Reply> AdminHandler::FileDownload(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const int64_t id = QueryNumber(request, "id", 0);
  const std::optional<FileCodes> record =
      id > 0 ? files_.GetById(static_cast<uint64_t>(id)) : std::nullopt;
  if (!record) co_return ErrorReply(ErrorKind::kNotFound, kFileNotFound);
  if (record->IsText()) co_return Success(boost::json::value(record->Text));
  co_return StoredFileReply(storage_, *record);
}

boost::asio::awaitable<Reply> AdminHandler::GetLocalLists(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  co_return LocalListReply(ListLocalFiles(storage_.GetLocalDir()));
}

boost::asio::awaitable<Reply> AdminHandler::DeleteLocalFile(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const Result<std::string> body = co_await request.ReadJsonBody();
  std::string filename;
  if (!body || !BindJson(*body, {{"filename", &filename}})) co_return BadRequest();
  if (!RemoveLocalEntry(storage_.GetLocalDir(), filename))
    co_return ErrorReply(ErrorKind::kNotFound, kFileNotFound);
  co_return Success(boost::json::value("删除成功"));
}

boost::asio::awaitable<Reply> AdminHandler::ShareLocalFile(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckAdmin(request)) co_return std::move(*refused);
  const Result<std::string> body = co_await request.ReadJsonBody();
  std::string filename, expire_style;
  int64_t expire_value = 0;
  if (!body || !BindJson(*body, {{"filename", &filename},
                                 {"expire_value", &expire_value},
                                 {"expire_style", &expire_style}})) {
    co_return BadRequest();
  }
  if (const Result<void> valid = CheckExpireValue(expire_value, expire_style); !valid) {
    co_return ErrorReply(valid.error());
  }
  if (!disk_.HasRoomFor(0)) co_return DiskFullReply();
  const Result<ShareAnswer> shared = files_.ShareLocalFile(filename, expire_value, expire_style);
  if (!shared) co_return ErrorReply(shared.error(), ErrorKind::kNotFound);
  co_return Success(boost::json::object{{"code", shared->code}, {"name", shared->name}});
}

}  // namespace stashly
