/*
 * Answers settings lookups from two JSON objects, stored or changed values over built-in defaults,
 * and keeps the former in one database row. LoadConfig fills both at start-up; afterwards
 * UpdateConfig and Refresh replace the user layer. Each replacement holds update_mu_ and goes
 * through publish, which swaps the whole snapshot, while getters work on the snapshot their thread
 * holds. last_document_ remembers the row's text, so a refresh can tell a foreign change from its
 * own write.
 */
#include "config/app_settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "config/download_secret.h"
#include "config/setting_keys.h"
#include "models/database.h"
#include "models/db_time.h"
#include "models/key_value.h"
#include "models/key_values.h"
#include "utils/decimal.h"
#include "utils/json_writer.h"
#include "utils/log.h"

namespace stashly {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Deeper than any document the settings endpoint can produce, shallow enough for the recursive
// walks over the decoded value.
constexpr unsigned kMaxDocumentDepth = 1000;

// These keys are also the list of what UpdateConfig accepts: a key without a default here cannot
// be set through it, though a stored document may still bring one in.
object buildDefaults(const std::string& admin_password) {
  object d;
  d[setting::kFileStorage] = "local";
  d[setting::kStoragePath] = "";
  d[setting::kName] = "请自己起一个网站名";
  d[setting::kDescription] = "开箱即用的文件快传系统";
  d[setting::kNotifyTitle] = "通知";
  d[setting::kNotifyContent] = "请填写欢迎语";
  d[setting::kPageExplain] = "请填写提示内容";
  d[setting::kKeywords] = "云端存取匣, 口令传送箱, 匿名口令分享文本, 文件";
  d[setting::kS3AccessKeyId] = "";
  d[setting::kS3SecretAccessKey] = "";
  d[setting::kS3BucketName] = "";
  d[setting::kS3EndpointUrl] = "";
  d[setting::kS3RegionName] = "auto";
  d[setting::kS3SignatureVersion] = "s3v2";
  d[setting::kS3Hostname] = "";
  d[setting::kS3Proxy] = int64_t{0};
  d[setting::kMaxSaveSeconds] = int64_t{0};
  d[setting::kAwsSessionToken] = "";
  d[setting::kOnedriveDomain] = "";
  d[setting::kOnedriveClientId] = "";
  d[setting::kOnedriveUsername] = "";
  d[setting::kOnedrivePassword] = "";
  d[setting::kOnedriveRootPath] = "stashly_storage";
  d[setting::kOnedriveProxy] = int64_t{0};
  d[setting::kWebdavRootPath] = "stashly_storage";
  d[setting::kWebdavProxy] = int64_t{0};
  d[setting::kAdminToken] = admin_password;
  d[setting::kOpenUpload] = int64_t{1};
  d[setting::kUploadSize] = int64_t{10485760};
  d[setting::kExpireStyle] = array{"day", "hour", "minute", "forever", "count"};
  d[setting::kUploadMinute] = int64_t{1};
  d[setting::kEnableChunk] = int64_t{0};
  d[setting::kWebdavUrl] = "";
  d[setting::kWebdavPassword] = "";
  d[setting::kWebdavUsername] = "";
  d[setting::kOpacity] = 0.9;
  d[setting::kBackground] = "";
  d[setting::kUploadCount] = int64_t{10};
  d[setting::kThemesSelect] = "themes/2024";
  d[setting::kErrorMinute] = int64_t{1};
  d[setting::kErrorCount] = int64_t{1};
  d[setting::kShowAdminAddr] = int64_t{0};
  d[setting::kRobotsText] = "User-agent: *\nDisallow: /";
  d[setting::kThemesChoices] = array{
      object{{"name", "2023"}, {"key", "themes/2023"}, {"author", "Qen"}, {"version", "1.0"}},
      object{{"name", "2024"}, {"key", "themes/2024"}, {"author", "Qen"}, {"version", "1.0"}}};
  return d;
}

std::string formatDouble(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view scientific(buf, static_cast<size_t>(sci.ptr - buf));
  const char* exponent_text = buf + scientific.find('e') + 1;
  if (*exponent_text == '+') ++exponent_text;  // from_chars takes no plus sign
  int exponent = 0;
  std::from_chars(exponent_text, sci.ptr, exponent);
  if (exponent < -4 || exponent >= 6) return std::string(scientific);
  const auto fixed = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string textOf(const value* v) {
  if (v == nullptr) return "";
  switch (v->kind()) {
    case boost::json::kind::null:
      return "";
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    case boost::json::kind::double_:
      return formatDouble(v->get_double());
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case boost::json::kind::array:
    case boost::json::kind::object:
      return ToJson(*v);
  }
  return "";
}

// Casting a double outside the int64 range is undefined, so the limits are checked first. 2^63 is
// already too large and is caught by >=, while -2^63 is the smallest int64 and passes. kInt64Max
// has no exact double, hence the literal.
int64_t doubleToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return kInt64Max;  // 2^63
  if (x < -9223372036854775808.0) return kInt64Min;
  return static_cast<int64_t>(x);
}

int64_t intOf(const value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    case boost::json::kind::uint64:
      return v->get_uint64() > uint64_t{kInt64Max} ? kInt64Max
                                                   : static_cast<int64_t>(v->get_uint64());
    case boost::json::kind::double_:
      return doubleToInt(v->get_double());
    case boost::json::kind::string:
      return ReadDecimal(v->get_string()).value;  // clamped to the int64 range; 0 if not a number
    default:
      return 0;
  }
}

// The stored document's numbers are read as doubles, whole or not, at every depth.
void numbersToDoubles(value& v) {
  // Changes the tree in place, hence the references in both loops. Whole numbers beyond 2^53 may
  // be rounded. A default of 10485760 comes back from the stored document as a double: GetInt
  // answers the same, but GetString changes from "10485760" to "1.048576e+07".
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (value& element : v.get_array()) numbersToDoubles(element);
      break;
    case boost::json::kind::object:
      for (auto& member : v.get_object()) numbersToDoubles(member.value());
      break;
    default:
      break;
  }
}

// The user layer held by a stored document, or nothing when the text is not a JSON object.
std::optional<object> decodeDocument(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDocumentDepth;
  boost::system::error_code ec;
  value decoded = boost::json::parse(text, ec, {}, options);
  // Bad or too deeply nested JSON is reported through `ec` instead of thrown; a text such as [1]
  // parses but is no object.
  if (ec || !decoded.is_object()) return std::nullopt;
  numbersToDoubles(decoded);
  return std::move(decoded.get_object());
}

// Kept apart because start-up reacts differently: a missing or empty row is filled with the
// defaults, while after a failed read nothing is written, so a document that could not be read is
// not overwritten.
enum class StoredState { kMissing, kEmpty, kPresent, kUnreadable };

struct StoredDocument {
  StoredState state;
  std::string text;
};

StoredDocument readDocument(Database& db) {
  const Result<std::optional<std::string>> stored =
      db.Read([](Connection& conn) { return StoredValue(conn, kSettingsKey); });
  if (!stored) return {StoredState::kUnreadable, {}};
  if (!*stored) return {StoredState::kMissing, {}};
  if ((*stored)->empty()) return {StoredState::kEmpty, {}};
  return {StoredState::kPresent, **stored};
}

}  // namespace

// current_ is initialized from layers_, so it must be declared after it. Both layers start as
// empty objects, not null pointers, because find dereferences them unchecked.
AppSettings::AppSettings(Database& db, std::string initial_admin_password, Clock now)
    : db_(db),
      initial_admin_password_(std::move(initial_admin_password)),
      now_(std::move(now)),
      download_secret_(LoadDownloadSecret(db)),
      layers_(std::make_shared<const Layers>(
          Layers{std::make_shared<const object>(), std::make_shared<const object>()})),
      current_(latest().get()) {}

// Callers hold update_mu_. layers_ is replaced before current_, so a reader that sees the new
// address in current_ finds at least that snapshot in layers_. A reader arriving between the two
// steps may take the new snapshot while current_ still names the old one; at worst its next call
// loads again.
void AppSettings::publish(std::shared_ptr<const object> defaults,
                          std::shared_ptr<const object> user) {
  std::shared_ptr<const Layers> next =
      std::make_shared<const Layers>(Layers{std::move(defaults), std::move(user)});
  const Layers* raw = next.get();
  // The previous snapshot stays alive until current_ no longer points at it.
  const std::shared_ptr<const Layers> previous =
      layers_.exchange(std::move(next), std::memory_order_acq_rel);
  current_.store(raw, std::memory_order_release);
}

const AppSettings::Layers& AppSettings::snapshot() const {
  // While the held snapshot is still the current one, nothing shared is written: no reference
  // count, no lock. A held snapshot cannot share its address with another, as it is alive.
  thread_local std::shared_ptr<const Layers> held;
  // A thread's first call finds `held` null, which differs from current_, so it is filled before
  // the dereference.
  if (held.get() != current_.load(std::memory_order_acquire)) {
    held = layers_.load(std::memory_order_acquire);
  }
  return *held;
}

void AppSettings::InitDefaultConfig() {
  auto defaults = std::make_shared<const object>(buildDefaults(initial_admin_password_));
  // The user layer is read under the lock, so an update running at the same time is not undone.
  std::lock_guard lock(update_mu_);
  publish(std::move(defaults), latest()->user);
}

void AppSettings::LoadConfig() {
  // Takes update_mu_ itself, and std::mutex is not recursive, so this must stay outside the block
  // below.
  InitDefaultConfig();
  {
    std::lock_guard lock(update_mu_);  // no update between reading and replacing the document
    const std::shared_ptr<const object> defaults = latest()->defaults;
    publish(defaults, std::make_shared<const object>(storedUserLayer(*defaults)));
  }
  recordFirstStart();
  log::Info("配置加载完成");
}

// For a missing or empty row the defaults are stored but the returned layer is empty. A later
// start that still finds them there makes them the user layer, where they cover the defaults built
// then: a different initial administrator password no longer takes effect.
object AppSettings::storedUserLayer(const object& defaults) {
  const StoredDocument stored = readDocument(db_);
  switch (stored.state) {
    case StoredState::kMissing:
    case StoredState::kEmpty:
      storeDocument(ToJson(value(defaults)));
      return {};
    case StoredState::kPresent:
      // Remembered even when it does not decode, so Refresh leaves this text alone until the row
      // changes.
      last_document_ = stored.text;
      return decodeDocument(stored.text).value_or(object());
    case StoredState::kUnreadable:
      return {};
  }
  return {};
}

void AppSettings::recordFirstStart() {
  const int64_t started =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  // A failure has been logged by the database layer; the start goes on without the row.
  static_cast<void>(db_.Write([&](Connection& conn) -> Result<void> {
    // An existing row is left as it is, so restarts keep the first time.
    const Result<int64_t> existing = Count<KeyValue>(conn, "WHERE `key` = ?", kSysStartKey);
    if (!existing) return existing.error();
    if (*existing > 0) return {};
    const Result<KeyValue> inserted =
        Insert(conn, KeyValue{.Key = std::string(kSysStartKey), .Value = std::to_string(started)});
    if (!inserted) return inserted.error();
    return {};
  }));
}

void AppSettings::Refresh() {
  std::unique_lock lock(update_mu_);
  refreshLocked(lock);
}

// The parameter only shows that the caller holds update_mu_. UpdateConfig already does, so it
// calls this and not Refresh, which would lock the mutex twice.
void AppSettings::refreshLocked(std::unique_lock<std::mutex>& held) {
  static_cast<void>(held);
  // Read under the lock, so that an update of this process cannot come between.
  const StoredDocument stored = readDocument(db_);
  if (stored.state != StoredState::kPresent || stored.text == last_document_) return;
  std::optional<object> user = decodeDocument(stored.text);
  if (!user) return;
  last_document_ = stored.text;
  // The whole user layer is replaced: a key gone from the document falls back to its default.
  publish(latest()->defaults, std::make_shared<const object>(std::move(*user)));
}

// Needs update_mu_, as it sets last_document_; the next refresh then knows this text and skips the
// parse.
void AppSettings::storeDocument(const std::string& json) {
  last_document_ = json;
  // The document carries the administrator password; the statement helpers log a failing
  // statement with its placeholders, never its values.
  static_cast<void>(db_.Write(
      [&](Connection& conn) -> Result<void> { return StoreKeyValue(conn, kSettingsKey, json); }));
}

// The result points into `layers` and is valid only as long as that snapshot, so the getters copy
// or convert it before they return.
const value* AppSettings::find(const Layers& layers, std::string_view key) {
  if (const value* v = layers.user->if_contains(key)) return v;
  return layers.defaults->if_contains(key);
}

value AppSettings::Get(std::string_view key) const {
  const value* v = find(snapshot(), key);
  return v != nullptr ? *v : value();
}

std::string AppSettings::GetString(std::string_view key) const {
  return textOf(find(snapshot(), key));
}

int64_t AppSettings::GetInt(std::string_view key) const { return intOf(find(snapshot(), key)); }

bool AppSettings::GetBool(std::string_view key) const { return GetInt(key) == 1; }

std::vector<std::string> AppSettings::GetStringSlice(std::string_view key) const {
  const value* v = find(snapshot(), key);
  if (v == nullptr || !v->is_array()) return {};
  std::vector<std::string> texts;
  texts.reserve(v->get_array().size());
  for (const value& element : v->get_array()) texts.push_back(textOf(&element));
  return texts;
}

object AppSettings::GetAllConfig() const {
  // Taken once, so both layers belong to the same update. The result carries every setting,
  // `admin_token` included, which a caller must bear in mind before showing it.
  const Layers& layers = snapshot();
  object all(*layers.defaults);
  for (const auto& member : *layers.user) all.insert_or_assign(member.key(), member.value());
  return all;
}

void AppSettings::UpdateConfig(const object& values) {
  std::unique_lock lock(update_mu_);
  const std::shared_ptr<const Layers> current = latest();
  // An editable copy, since readers may be using the published object.
  value next(object(*current->user, boost::json::storage_ptr()));
  // Held until the document is stored: updates on other nodes wait meanwhile.
  std::optional<Database::NodeLock> across;
  if (db_.dialect() == SqlDialect::kPostgres) {
    // Another node may have changed the document since this one last read it: the change goes
    // on top of what is stored, so that neither is lost.
    Result<Database::NodeLock> held = db_.LockAcrossNodes("settings");
    if (held) across.emplace(std::move(*held));
    // Say another node has stored a new kName and this call sets kOpacity: the refresh brings in
    // the first, the loop below adds the second, and the row then holds both.
    refreshLocked(lock);
    next = value(object(*latest()->user, boost::json::storage_ptr()));
  }
  for (const auto& member : values) {
    // `current` was taken before the refresh, but a refresh keeps the defaults, so this key check
    // still holds.
    if (current->defaults->contains(member.key())) {
      next.get_object().insert_or_assign(member.key(), member.value());
    }
  }
  // Must come before publish, whose argument moves the object out of `next`.
  storeDocument(ToJson(next));
  publish(current->defaults, std::make_shared<const object>(std::move(next.get_object())));
}

}  // namespace stashly
