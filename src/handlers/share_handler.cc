/*
 * Turns share requests into calls on the file service and the results into replies. Each handler
 * reserves a limiter slot for the client's address before it reads a body or looks up a share, and
 * the slot counts only if Commit is called. Uploads commit once the share is stored, so a refused
 * one costs nothing; retrievals commit on a wrong guess, so a successful one costs nothing. Calls
 * ending in "Then" are awaited through AwaitCompletion, which suspends the handler until the
 * service reports back.
 */
#include "handlers/share_handler.h"

#include <limits>

#include <boost/json/value.hpp>

#include "config/app_settings.h"
#include "config/setting_keys.h"
#include "handlers/error_reply.h"
#include "handlers/file_reply.h"
#include "handlers/guards.h"
#include "handlers/upload_checks.h"
#include "http/await_completion.h"
#include "http/envelope.h"
#include "http/json_binding.h"
#include "services/file_service.h"
#include "services/storage_service.h"
#include "utils/decimal.h"
#include "utils/disk_reserve.h"
#include "utils/request_limiter.h"

namespace stashly {
namespace {

// A form field, or `fallback` when the form lacks it (a field that is present but empty stays
// empty).
std::string FieldOr(const Form& form, std::string_view name, std::string_view fallback) {
  const std::string* value = form.Field(name);
  return value != nullptr ? *value : std::string(fallback);
}

// `expire_value` as an integer: "1" when absent; text that is not a decimal integer gives 0, and
// a number beyond the 64-bit range gives its nearest end.
int64_t ExpireValue(const Form& form) {
  return ReadDecimal(FieldOr(form, "expire_value", "1")).value;
}

// The 400 answer to an expiry that would make the share expired at birth, or nullopt.
std::optional<Reply> ExpiryRefusal(const Form& form) {
  // The fallbacks "1" and "day" must match those passed to the service in ShareText and ShareFile,
  // or the expiry checked here would differ from the one stored.
  const Result<void> valid =
      CheckExpireValue(ExpireValue(form), FieldOr(form, "expire_style", "day"));
  if (!valid) return ErrorReply(valid.error());
  return std::nullopt;
}

// What follows the last "/" or "\" of a file name as a client sent it.
std::string_view BaseName(std::string_view name) {
  const size_t separator = name.find_last_of("/\\");
  // Both separators count on any platform: "C:\docs\a.txt" gives "a.txt". A name that ends in a
  // separator gives empty text.
  return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

Reply SelectAnswerReply(const SelectAnswer& answer) {
  return Success([&answer](JsonWriter& json) {
    json.BeginObject()
        .Key("code")
        .String(answer.code)
        .Key("name")
        .String(answer.name)
        .Key("size")
        .Int(answer.size)
        .Key("text")
        .String(answer.text)
        .EndObject();
  });
}

// With `with_name` false the key is left out altogether rather than sent empty.
Reply ShareAnswerReply(const ShareAnswer& answer, bool with_name) {
  return Success([&](JsonWriter& json) {
    json.BeginObject().Key("code").String(answer.code);
    if (with_name) json.Key("name").String(answer.name);
    json.EndObject();
  });
}

// A failed retrieval: a share that is not there counts as a wrong guess (404); a database that
// cannot answer is the service's failure (503) and costs the client nothing.
Reply RetrievalFailure(const Error& error, RequestLimiter::Reservation& slot) {
  if (error.kind != ErrorKind::kUnavailable) slot.Commit();
  return ErrorReply(error);
}

Reply LimiterRefusal() { return ErrorReply(ErrorKind::kTooManyRequests, kTooManyRequests); }

}  // namespace

// Limiters is taken by value but holds references, so the stored copy still counts in the caller's
// limiters.
ShareHandler::ShareHandler(const RequestGuards& guards, const AppSettings& settings,
                           FileService& files, const StorageService& storage,
                           const DiskReserve& disk, Limiters limiters)
    : guards_(guards),
      settings_(settings),
      files_(files),
      storage_(storage),
      disk_(disk),
      limiters_(limiters) {}

boost::asio::awaitable<Reply> ShareHandler::ShareText(Request& request) {
  // Comes before the reservation, so a request that may not upload takes no slot.
  if (std::optional<Reply> refused = guards_.CheckUpload(request)) co_return std::move(*refused);
  std::optional<RequestLimiter::Reservation> slot =
      limiters_.uploads.Reserve(guards_.ClientAddress(request));
  if (!slot) co_return LimiterRefusal();
  // An unknown length counts as 0 here and passes; ReadForm then enforces the same bound on the
  // bytes that arrive.
  if (DeclaredLength(request).value_or(0) > kMaxTextFormBytes) {
    co_return ErrorReply(ErrorKind::kRefused, kTextTooLongMessage);
  }
  const Result<Form> form = co_await request.ReadForm(kMaxTextFormBytes);
  if (!form) {
    // Gives the same answer as the check on the declared length, so the client sees one message
    // whether or not it announced the size.
    if (form.error().kind == ErrorKind::kTooLarge) {
      co_return ErrorReply(ErrorKind::kRefused, kTextTooLongMessage);
    }
    co_return ErrorReply(ErrorKind::kInvalidInput, kBadParameters);
  }
  if (std::optional<Reply> refused = ExpiryRefusal(*form)) co_return std::move(*refused);
  // The write commits with others of its group while this thread serves further requests.
  const Result<ShareAnswer> shared =
      co_await AwaitCompletion<Result<ShareAnswer>>([&](Completion<Result<ShareAnswer>> done) {
        // Capturing by reference works because the coroutine's frame keeps `form` alive while the
        // handler is suspended.
        files_.ShareTextThen(FieldOr(*form, "text", ""), ExpireValue(*form),
                             FieldOr(*form, "expire_style", "day"), std::move(done));
      });
  if (!shared) co_return ErrorReply(shared.error(), ErrorKind::kRefused);
  // Reached only after the share was stored; each earlier return leaves the slot uncounted.
  slot->Commit();
  co_return ShareAnswerReply(*shared, /*with_name=*/false);
}

boost::asio::awaitable<Reply> ShareHandler::ShareFile(Request& request) {
  if (std::optional<Reply> refused = guards_.CheckUpload(request)) co_return std::move(*refused);
  std::optional<RequestLimiter::Reservation> slot =
      limiters_.uploads.Reserve(guards_.ClientAddress(request));
  if (!slot) co_return LimiterRefusal();
  // A body that cannot fit is refused before it is read, or cut off once it passes the bound.
  const int64_t upload_size = settings_.GetInt(setting::kUploadSize);
  // The body also carries multipart framing and the other fields, so the bound is wider than the
  // file limit; otherwise a file of exactly the permitted size would be refused.
  const int64_t most = WithFormOverhead(upload_size);
  const std::optional<int64_t> declared = DeclaredLength(request);
  if (declared && *declared > most) {
    co_return ErrorReply(ErrorKind::kRefused, SizeLimitMessage(upload_size));
  }
  // With no declared length the largest permitted body is assumed. The check has to precede
  // ReadForm, because afterwards the body has already been taken in.
  if (!disk_.HasRoomFor(declared.value_or(most))) co_return DiskFullReply();
  Result<Form> form = co_await request.ReadForm(most);
  if (!form && form.error().kind == ErrorKind::kTooLarge) {
    co_return ErrorReply(ErrorKind::kRefused, SizeLimitMessage(upload_size));
  }
  // A form that could not be read and a form without a "file" part both end in the same answer
  // below. The pointer leads into `form`, which must outlive each use of `file`.
  FormFile* file = form ? form->File("file") : nullptr;
  if (file == nullptr) co_return ErrorReply(ErrorKind::kInvalidInput, "未找到文件");
  if (std::optional<Reply> refused = ExpiryRefusal(*form)) co_return std::move(*refused);
  // The service receives the size and a way to move the upload to its destination, not the bytes
  // themselves.
  const UploadedContent content{.size = file->size(),
                                .move_to = [file](const std::filesystem::path& destination) {
                                  return file->MoveTo(destination);
                                }};
  // Runs to its end before the handler continues, so `form` and the file it holds are still there
  // when move_to is called.
  const Result<ShareAnswer> shared =
      files_.ShareFile(content, BaseName(file->filename()), ExpireValue(*form),
                       FieldOr(*form, "expire_style", "day"));
  if (!shared) co_return ErrorReply(shared.error(), ErrorKind::kRefused);
  slot->Commit();
  co_return ShareAnswerReply(*shared, /*with_name=*/true);
}

boost::asio::awaitable<Reply> ShareHandler::SelectFile(Request& request) {
  std::optional<RequestLimiter::Reservation> slot =
      limiters_.errors.Reserve(guards_.ClientAddress(request));
  if (!slot) co_return LimiterRefusal();
  const Result<std::string> body = co_await request.ReadJsonBody();
  std::string code;
  // A malformed body counts like a wrong code, so bad requests cannot be sent without limit.
  // `body` is tested first because BindJson dereferences it.
  if (!body || !BindJson(*body, {{"code", &code}})) {
    slot->Commit();
    co_return ErrorReply(ErrorKind::kInvalidInput, kBadParameters);
  }
  const Result<SelectAnswer> answer = co_await AwaitCompletion<Result<SelectAnswer>>(
      [&](Completion<Result<SelectAnswer>> done) { files_.SelectFileThen(code, std::move(done)); });
  if (!answer) co_return RetrievalFailure(answer.error(), *slot);
  // Returns without Commit, so a correct code does not use up the client's allowance of errors.
  co_return SelectAnswerReply(*answer);
}

boost::asio::awaitable<Reply> ShareHandler::GetCodeFile(Request& request) {
  std::optional<RequestLimiter::Reservation> slot =
      limiters_.errors.Reserve(guards_.ClientAddress(request));
  if (!slot) co_return LimiterRefusal();
  const std::string* code = request.Query("code");
  const Result<FileCodes> counted =
      co_await AwaitCompletion<Result<FileCodes>>([&](Completion<Result<FileCodes>> done) {
        // A missing parameter is passed on as empty text, which leaves the service one path for
        // reporting a failed lookup.
        files_.RetrieveThen(code != nullptr ? *code : "", std::move(done));
      });
  if (!counted) co_return RetrievalFailure(counted.error(), *slot);
  co_return textOrFile(*counted);
}

boost::asio::awaitable<Reply> ShareHandler::DownloadFile(Request& request) {
  std::optional<RequestLimiter::Reservation> slot =
      limiters_.errors.Reserve(guards_.ClientAddress(request));
  if (!slot) co_return LimiterRefusal();
  const std::string* key = request.Query("key");
  const std::string* code = request.Query("code");
  const std::string code_text = code != nullptr ? *code : "";
  const std::string key_text = key != nullptr ? *key : "";
  // Needs only the key and the code, so a key that does not fit is refused and counted before any
  // share is looked up.
  if (!storage_.IsSelectTokenForCode(key_text, code_text)) {
    slot->Commit();
    co_return ErrorReply(ErrorKind::kRefused, "下载鉴权失败");
  }
  // A genuine link whose share is gone, or whose code now belongs to another share.
  const Result<FileCodes> record = files_.GetByCode(code_text);
  // Has to be told apart before the test below, or a database outage would be reported as a
  // missing file.
  if (!record && record.error().kind == ErrorKind::kUnavailable)
    co_return ErrorReply(record.error());
  // The key is checked again, now against the record itself, because a code can pass to another
  // share. The slot is not committed: the key did fit the code, so this is no guess.
  if (!record || !storage_.IsSelectTokenFor(key_text, *record)) {
    co_return ErrorReply(ErrorKind::kNotFound, kFileNotFound);
  }
  co_return textOrFile(*record);
}

Reply ShareHandler::textOrFile(const FileCodes& record) const {
  if (record.IsText()) return Success(boost::json::value(record.Text));
  return StoredFileReply(storage_, record);
}

}  // namespace stashly
