#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace stashly {

class Database;

// Key of the `keyvalue` row that holds the settings document (the user layer as JSON).
inline constexpr std::string_view kSettingsKey = "settings";
// Key of the `keyvalue` row that holds the first start, in milliseconds since the epoch.
inline constexpr std::string_view kSysStartKey = "sys_start";

// Every tunable value of the service, in two layers: the default layer, built once by
// InitDefaultConfig, and the user layer, read from the settings document by LoadConfig and
// changed by UpdateConfig. A lookup answers from the user layer when it holds the key (even
// when the value there is null), otherwise from the default layer, otherwise null.
//
// Values are boost::json::value. Numbers decoded from the stored document are doubles, at every
// depth; values passed to UpdateConfig keep their kind (int64, uint64, double, ...).
//
// One instance is built by main and shared by every handler, service and the scheduler.
// Thread-safe: both layers sit in one immutable snapshot that is replaced as a whole. A reader
// takes the current snapshot and reads it without holding a lock, so it never sees half of an
// update; UpdateConfig calls are serialized and each publishes a new snapshot. Each thread keeps
// the last snapshot it read, so a lookup costs one atomic load (and no shared write) while
// nothing changes; an old snapshot is freed once no thread holds it. Two getter calls may
// straddle an update; GetAllConfig is one consistent view of every key.
//
// The settings document contains the administrator password (`admin_token`): nothing here
// writes it, or a statement carrying it, to a log.
class AppSettings {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `db` must be open, with its tables in place, and outlive this object. The initial
  // administrator password becomes the default of `admin_token`. `now` gives the time stored
  // as `sys_start` on the first start; it is a seam for tests. Both layers start empty. Reads
  // the download secret, storing a new one on the first start.
  AppSettings(Database& db, std::string initial_admin_password,
              Clock now = std::chrono::system_clock::now);
  AppSettings(const AppSettings&) = delete;
  AppSettings& operator=(const AppSettings&) = delete;

  // The secret of download keys (LoadDownloadSecret), read or made when this object was built.
  // It is not a setting: no lookup answers it and no settings answer carries it.
  const std::string& DownloadSecret() const { return download_secret_; }

  // Builds the default layer (44 keys) and installs it; the user layer is kept.
  void InitDefaultConfig();

  // Run once at start-up. Installs the defaults, then reads the `settings` row: when there is
  // none, or its value is empty or NULL, the defaults' JSON is stored there and the user layer
  // is empty; when it holds a JSON object, that object becomes the user layer; when it holds
  // anything else (not JSON, an array, a text, ...) the user layer is empty and the row is left
  // alone. A failure to read the row other than its absence also leaves the user layer empty
  // and writes nothing. Then writes the `sys_start` row unless one exists, and logs
  // "配置加载完成". Database failures are ignored (the database layer logs them).
  void LoadConfig();

  // The user layer's value when it holds `key` (even null), else the default, else null.
  boost::json::value Get(std::string_view key) const;

  // Get(key) as text: null gives "", a text itself, an integer its decimal form, a bool "true"
  // or "false". A double gives its shortest round-trip digits, written as %e when its decimal
  // exponent is below -4 or 6 and above (the exponent signed, with at least two digits) and
  // as a plain decimal otherwise: 0.9 → "0.9", 123456.0 → "123456", 1000000.0 → "1e+06",
  // 10485760.0 → "1.048576e+07", 0.0001 → "0.0001", 1e-5 → "1e-05", -0.0 → "-0"; infinities
  // and NaN give "+Inf", "-Inf" and "NaN". A list or an object gives its compact JSON text
  // (members in ascending key order), as the settings document writes it.
  std::string GetString(std::string_view key) const;

  // Get(key) as a 64-bit integer: an integer gives itself (an unsigned one above the int64
  // range gives the int64 maximum); a double is truncated toward zero and clamped to the int64
  // range (NaN gives 0); a text that is a base-10 integer with an optional "+" or "-" and
  // nothing else gives its value, clamped to the int64 range, and any other text gives 0; null,
  // a bool, a list and an object give 0.
  int64_t GetInt(std::string_view key) const;

  // True exactly when GetInt(key) is 1: so 1, 1.0, 1.9 and "1" are true, while the JSON value
  // true is false.
  bool GetBool(std::string_view key) const;

  // A list's elements as texts (texts as they are, anything else as GetString writes it, null
  // as ""); anything that is not a list gives an empty list.
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // A new object with every default key, overwritten by every key of the user layer (keys only
  // the user layer has are included).
  boost::json::object GetAllConfig() const;

  // For each member of `values` whose key is a default key, sets it in the user layer as given,
  // whatever its kind; other members are dropped. Then stores the whole user layer as the
  // settings document (updating the `settings` row, or inserting it when missing). A failed
  // write is ignored: the new values are in force in memory either way. The values are copied,
  // so they may live in any memory resource.
  void UpdateConfig(const boost::json::object& values);

  // Reads the settings document again and puts it in force when it changed since this process
  // last read or wrote it: how a change made on another node (sharing a PostgreSQL database)
  // reaches this one. A document that is missing, empty or not a JSON object changes nothing.
  void Refresh();

 private:
  struct Layers {
    std::shared_ptr<const boost::json::object> defaults;
    std::shared_ptr<const boost::json::object> user;
  };

  // The value that answers `key`: the user layer's, else the default, else nullptr.
  static const boost::json::value* find(const Layers& layers, std::string_view key);
  // The snapshot in force, for readers. The calling thread holds it until it next calls this
  // (on any AppSettings), so the reference stays valid until then.
  const Layers& snapshot() const;
  // The snapshot in force, owned; for writers.
  std::shared_ptr<const Layers> latest() const { return layers_.load(std::memory_order_acquire); }
  void publish(std::shared_ptr<const boost::json::object> defaults,
               std::shared_ptr<const boost::json::object> user);
  // The user layer held by the `settings` row; stores the defaults when the row is missing or
  // empty. Called with update_mu_ held.
  boost::json::object storedUserLayer(const boost::json::object& defaults);
  void storeDocument(const std::string& json);             // the `settings` row; failures ignored
  void refreshLocked(std::unique_lock<std::mutex>& held);  // Refresh, update_mu_ held
  void recordFirstStart();                                 // the `sys_start` row, unless one exists

  Database& db_;
  const std::string initial_admin_password_;
  const Clock now_;
  const std::string download_secret_;
  std::mutex update_mu_;       // serializes every replacement of layers_
  std::string last_document_;  // the settings document as last read or written; under update_mu_
  std::atomic<std::shared_ptr<const Layers>> layers_;  // never null; replaced under update_mu_
  std::atomic<const Layers*> current_;  // layers_'s pointer, stored after each replacement
};

}  // namespace stashly
