/*
 * Checks AppSettings against a migrated temporary database: what a first start stores, how a
 * stored document and later updates lie over the defaults, and how the getters convert each kind
 * of value. A typical test prepares the `settings` row, builds an object through Loaded(), calls
 * UpdateConfig or the getters, and compares both the answers in memory and the text of the row.
 * The row has to be prepared before Loaded(), because LoadConfig reads it there. The last two
 * tests add threads, to check that updates appear whole, in order and without loss.
 */
#include "config/app_settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/database.h"
#include "models/key_value.h"
#include "models/schema.h"
#include "models/test_database.h"
#include "utils/json_writer.h"

namespace stashly {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// The ends of the int64 range, which GetInt is expected to return for numbers beyond them.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Passed to the AppSettings built here and expected back as the default `admin_token`. One test
// searches the log for it, so it must be a text that no ordinary log line contains.
constexpr std::string_view kPassword = "Initial-Pass-123";
// The millisecond part is 123, not zero, so a start time cut to whole seconds would fail the
// comparison with the stored text.
const std::chrono::system_clock::time_point kFirstStart{milliseconds(1714525387123)};

// The settings document of a first start with kPassword: every default, keys in byte order.
constexpr std::string_view kDefaultsJson =
    R"({"admin_token":"Initial-Pass-123","aws_session_token":"","background":"",)"
    R"("description":"开箱即用的文件快传系统","enableChunk":0,"errorCount":1,"errorMinute":1,)"
    R"("expireStyle":["day","hour","minute","forever","count"],"file_storage":"local",)"
    R"("keywords":"云端存取匣, 口令传送箱, 匿名口令分享文本, 文件","max_save_seconds":0,)"
    R"("name":"请自己起一个网站名","notify_content":"请填写欢迎语","notify_title":"通知",)"
    R"("onedrive_client_id":"","onedrive_domain":"","onedrive_password":"","onedrive_proxy":0,)"
    R"("onedrive_root_path":"stashly_storage","onedrive_username":"","opacity":0.9,)"
    R"("openUpload":1,"page_explain":"请填写提示内容","robotsText":"User-agent: *\nDisallow: /",)"
    R"("s3_access_key_id":"","s3_bucket_name":"","s3_endpoint_url":"","s3_hostname":"",)"
    R"("s3_proxy":0,"s3_region_name":"auto","s3_secret_access_key":"",)"
    R"("s3_signature_version":"s3v2","showAdminAddr":0,"storage_path":"",)"
    R"("themesChoices":[{"author":"Qen","key":"themes/2023","name":"2023","version":"1.0"},)"
    R"({"author":"Qen","key":"themes/2024","name":"2024","version":"1.0"}],)"
    R"("themesSelect":"themes/2024","uploadCount":10,"uploadMinute":1,"uploadSize":10485760,)"
    R"("webdav_password":"","webdav_proxy":0,"webdav_root_path":"stashly_storage",)"
    R"("webdav_url":"","webdav_username":""})";

// Everything the program log and the database log write while `f` runs (in tests both go to
// the standard streams).
std::string LogOf(const std::function<void()>& f) {
  // gtest cannot nest captures of the same stream, so `f` must not capture either one itself. The
  // result has stderr first and stdout after it, which is not the order of writing.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  std::string log = testing::internal::GetCapturedStderr();
  log += testing::internal::GetCapturedStdout();
  return log;
}

// Splits at line feeds and drops them. "a\n\nb" gives "a", "" and "b"; a final line feed adds no
// empty line, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // When no line feed was left, `end` is the size of the text, so this moves past it and ends
    // the loop.
    start = end + 1;
  }
  return lines;
}

// Gives the tests a database with the schema in place, ways to start AppSettings on it, and direct
// access to the `settings` row, so that a stored document can be set up and checked without going
// through AppSettings.
class AppSettingsFixture : public TempDatabaseTest {
 protected:
  void SetUp() override {
    TempDatabaseTest::SetUp();
    // The helpers below use the `keyvalue` table, so the schema must exist first. If the migration
    // fails, the fatal assertion makes gtest skip the test body.
    const Result<void> migrated = MigrateSchema(db());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  }

  // Constructs without loading. The clock lambda holds its own copy of `now` and returns that
  // instant at each call, so a later start is simulated by passing another time.
  std::unique_ptr<AppSettings> New(std::chrono::system_clock::time_point now = kFirstStart) {
    return std::make_unique<AppSettings>(db(), std::string(kPassword), [now] { return now; });
  }

  // A second call on the same database acts as a restart: the new object knows just its defaults
  // and what the rows hold. On a database without a `settings` row the load also writes one.
  std::unique_ptr<AppSettings> Loaded() {
    std::unique_ptr<AppSettings> settings = New();
    settings->LoadConfig();
    return settings;
  }

  // Inserts and does not replace. The assertion leaves this helper alone on failure; the calling
  // test continues.
  void StoreSettingsRow(std::string_view document) {
    const Result<KeyValue> inserted = db().Write([&](Connection& conn) {
      return Insert(conn, KeyValue{.Key = "settings", .Value = std::string(document)});
    });
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  }

  // Returns a list and not a single value, so that ElementsAre with one element also proves that
  // there is no second `settings` row.
  std::vector<std::string> SettingsRows() {
    return Rows("SELECT `value` FROM `keyvalue` WHERE `key` = 'settings' ORDER BY `id`");
  }
};

class AppSettingsTest : public OnBothEngines<AppSettingsFixture> {};

INSTANTIATE_ON_BOTH_ENGINES(AppSettingsTest);

TEST_P(AppSettingsTest, FirstStartStoresEveryDefault) {
  const std::unique_ptr<AppSettings> settings = Loaded();
  EXPECT_THAT(SettingsRows(), ElementsAre(kDefaultsJson));
  EXPECT_EQ(settings->GetInt("uploadSize"), 10485760);
  EXPECT_THAT(settings->GetStringSlice("expireStyle"),
              ElementsAre("day", "hour", "minute", "forever", "count"));
  // Row and memory are compared with the same constant, so they must agree byte for byte, in key
  // order as well as in number forms such as 0.9.
  EXPECT_EQ(ToJson(settings->GetAllConfig()), kDefaultsJson);
}

// One key with the answers of the three getters. A value that does not suit a getter gives its
// empty answer and no error: `opacity` is "0.9" as text, 0 as an integer and an empty list.
struct DefaultCase {
  const char* name;
  const char* key;
  std::string text;
  int64_t integer;
  std::vector<std::string> slice;
};

TEST_P(AppSettingsTest, DefaultsAnswerWithTheirOwnKinds) {
  // Defaults keep integers as integers, so `uploadSize` reads as "10485760" here. The same number
  // loaded from a stored document is a double and reads as "1.048576e+07", as StoredDocumentValues
  // shows.
  const DefaultCase cases[] = {
      {"IntegerIsDecimal", "uploadSize", "10485760", 10485760, {}},
      {"OpacityIsDouble", "opacity", "0.9", 0, {}},
      {"OpenUploadIsOne", "openUpload", "1", 1, {}},
      {"ZeroInteger", "max_save_seconds", "0", 0, {}},
      {"Password", "admin_token", std::string(kPassword), 0, {}},
      {"RobotsHasLineFeed", "robotsText", "User-agent: *\nDisallow: /", 0, {}},
      {"ChineseText", "name", "请自己起一个网站名", 0, {}},
      {"ThemeList",
       "themesChoices",
       R"([{"author":"Qen","key":"themes/2023","name":"2023","version":"1.0"},)"
       R"({"author":"Qen","key":"themes/2024","name":"2024","version":"1.0"}])",
       0,
       {R"({"author":"Qen","key":"themes/2023","name":"2023","version":"1.0"})",
        R"({"author":"Qen","key":"themes/2024","name":"2024","version":"1.0"})"}},
      {"UnknownKey", "no_such_key", "", 0, {}},
  };
  const std::unique_ptr<AppSettings> settings = Loaded();
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settings->GetString(c.key), c.text);
    EXPECT_EQ(settings->GetInt(c.key), c.integer);
    EXPECT_EQ(settings->GetStringSlice(c.key), c.slice);
  }
  EXPECT_TRUE(settings->GetBool("openUpload"));
  EXPECT_TRUE(settings->Get("no_such_key").is_null());
  // The member order the console shows the themes in.
  const value themes = settings->Get("themesChoices");
  std::vector<std::string> members;
  // Boost.JSON objects iterate in insertion order, so this sees the order inside the value itself.
  // The JSON texts above have sorted keys and would hide a change of it.
  for (const auto& member : themes.at(0).as_object()) members.emplace_back(member.key());
  EXPECT_THAT(members, ElementsAre("name", "key", "author", "version"));
}

struct LoadCase {
  const char* name;
  const char* insert_sql;  // how the settings row is prepared; nullptr for no row
  bool filled;             // the row then holds the defaults; otherwise it is left as it was
  // The expected name after the load: "mine" where the row holds a JSON object that carries it,
  // the default otherwise.
  std::string name_setting;
};

// The load has three outcomes. A missing, empty or NULL value is filled with the defaults. Text
// that is not one JSON object stays in the row untouched while the defaults answer. An object is
// laid over the defaults, and its row is not rewritten.
TEST_P(AppSettingsTest, LoadConfigBranches) {
  const LoadCase cases[] = {
      {"NoRow", nullptr, true, "请自己起一个网站名"},
      {"EmptyValue", "INSERT INTO keyvalue (key, value) VALUES ('settings', '')", true,
       "请自己起一个网站名"},
      {"NullValue", "INSERT INTO keyvalue (key, value) VALUES ('settings', NULL)", true,
       "请自己起一个网站名"},
      {"NotJson", "INSERT INTO keyvalue (key, value) VALUES ('settings', '{name:')", false,
       "请自己起一个网站名"},
      {"TrailingText",
       R"(INSERT INTO keyvalue (key, value) VALUES ('settings', '{"name":"mine"} x'))", false,
       "请自己起一个网站名"},
      {"Array", R"(INSERT INTO keyvalue (key, value) VALUES ('settings', '[{"name":"mine"}]'))",
       false, "请自己起一个网站名"},
      {"JsonText", R"(INSERT INTO keyvalue (key, value) VALUES ('settings', '"mine"'))", false,
       "请自己起一个网站名"},
      {"JsonNull", "INSERT INTO keyvalue (key, value) VALUES ('settings', 'null')", false,
       "请自己起一个网站名"},
      {"Object", R"(INSERT INTO keyvalue (key, value) VALUES ('settings', '{"name":"mine"}'))",
       false, "mine"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Clearing the whole table, not just `settings`, lets each of
    // them begin like a first start.
    Run({"DELETE FROM keyvalue"});
    if (c.insert_sql != nullptr) Run({c.insert_sql});
    // Taken before the load, since a row that must stay as it was has no constant to be compared
    // with.
    const std::vector<std::string> before = SettingsRows();

    std::unique_ptr<AppSettings> settings;
    // Just the load is captured, so log lines from preparing the row or from the getters cannot
    // disturb the count below.
    const std::string log = LogOf([&] { settings = Loaded(); });

    if (c.filled) {
      EXPECT_THAT(SettingsRows(), ElementsAre(kDefaultsJson));
    } else {
      EXPECT_EQ(SettingsRows(), before);
    }
    EXPECT_EQ(settings->GetString("name"), c.name_setting);
    EXPECT_EQ(settings->GetInt("uploadSize"), 10485760);
    // Only the completion line, apart from the database layer's note of a missing row.
    int loaded_lines = 0;
    // A line of any other kind fails the test. A load that falls back to the defaults, as for
    // '{name:', must therefore do so without logging a complaint.
    for (const std::string& line : Lines(log)) {
      if (line.find("配置加载完成") != std::string::npos) {
        ++loaded_lines;
      } else {
        EXPECT_THAT(line, HasSubstr("record not found"));
      }
    }
    EXPECT_EQ(loaded_lines, 1);
  }
}

// The first load fills the row with every default, yet the update replaces that text with the
// changed keys alone. Defaults that were not changed are therefore not fixed in the database and
// are still answered from the object itself.
TEST_P(AppSettingsTest, FirstUpdateStoresOnlyUpdatedKeys) {
  std::unique_ptr<AppSettings> settings = Loaded();
  // `port` is not among the defaults, and the update drops it from the row and from memory. A key
  // without a default that is already in a loaded document is still answered, as `extra` shows
  // further down.
  settings->UpdateConfig(object{{"name", "新的名字"}, {"port", 8080}, {"uploadSize", 20}});

  EXPECT_THAT(SettingsRows(), ElementsAre(R"({"name":"新的名字","uploadSize":20})"));
  EXPECT_EQ(settings->GetString("name"), "新的名字");
  EXPECT_TRUE(settings->Get("port").is_null());
  EXPECT_FALSE(settings->GetAllConfig().contains("port"));
  EXPECT_EQ(settings->GetString("description"), "开箱即用的文件快传系统");

  // After a restart the stored keys come back (as doubles) and the defaults answer the rest.
  settings = Loaded();
  EXPECT_EQ(settings->GetString("name"), "新的名字");
  EXPECT_EQ(settings->GetString("description"), "开箱即用的文件快传系统");
  EXPECT_EQ(settings->GetInt("uploadSize"), 20);
  EXPECT_TRUE(settings->Get("uploadSize").is_double());
  // The restart does not rewrite the row: its text still says 20, although memory now holds a
  // double.
  EXPECT_THAT(SettingsRows(), ElementsAre(R"({"name":"新的名字","uploadSize":20})"));
}

// The row holds an object before the load, so that object is the base of the update. Given keys
// replace its members or join them, `description` and `openUpload` stay, and the text is written
// with sorted keys.
TEST_P(AppSettingsTest, UpdateLaysValuesOverStoredDocument) {
  StoreSettingsRow(R"({"description":"d","name":"a","openUpload":0})");
  const std::unique_ptr<AppSettings> settings = Loaded();
  settings->UpdateConfig(object{{"name", "b"}, {"admin_token", "new-pass"}, {"opacity", 0.5}});

  EXPECT_THAT(SettingsRows(),
              ElementsAre(R"({"admin_token":"new-pass","description":"d","name":"b",)"
                          R"("opacity":0.5,"openUpload":0})"));
  EXPECT_EQ(settings->GetString("name"), "b");
  EXPECT_EQ(settings->GetString("admin_token"), "new-pass");
  EXPECT_EQ(settings->GetString("opacity"), "0.5");
  EXPECT_FALSE(settings->GetBool("openUpload"));
}

TEST_P(AppSettingsTest, UpdateInsertsMissingRow) {
  const std::unique_ptr<AppSettings> settings = Loaded();
  // The row disappears between load and update, so the update cannot rely on the one the load
  // wrote and has to insert a new one.
  Run({"DELETE FROM keyvalue WHERE key = 'settings'"});
  settings->UpdateConfig(object{{"name", "x"}});
  // The columns come back joined by `|`. The time is not predictable, so just the start is
  // compared; with `created_at` unset the filter would return no row and the match would fail.
  EXPECT_THAT(Rows("SELECT value, created_at FROM keyvalue WHERE key = 'settings' AND "
                   "created_at IS NOT NULL"),
              ElementsAre(StartsWith(R"({"name":"x"}|)")));
}

TEST_P(AppSettingsTest, FailedWritesKeepValuesAndNeverLogThePassword) {
  // The triggers refuse a new `settings` row and any update in the table, while inserts of other
  // keys still pass. PostgreSQL needs a function for this and SQLite does not, but both must raise
  // the same message, because the log is searched for it below.
  if (on_postgres()) {
    Run(
        {"CREATE FUNCTION read_only() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN RAISE EXCEPTION 'settings are read-only'; END $$",
         "CREATE TRIGGER no_insert BEFORE INSERT ON keyvalue FOR EACH ROW "
         "WHEN (NEW.key = 'settings') EXECUTE FUNCTION read_only()",
         "CREATE TRIGGER no_update BEFORE UPDATE ON keyvalue FOR EACH ROW "
         "EXECUTE FUNCTION read_only()"});
  } else {
    Run(
        {"CREATE TRIGGER no_insert BEFORE INSERT ON keyvalue WHEN NEW.key = 'settings' "
         "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END",
         "CREATE TRIGGER no_update BEFORE UPDATE ON keyvalue "
         "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END"});
  }
  std::unique_ptr<AppSettings> settings;
  const std::string load_log = LogOf([&] { settings = Loaded(); });
  EXPECT_THAT(load_log, HasSubstr("settings are read-only"));  // the write did fail
  // The document that could not be written contains the password, so a log line quoting the values
  // of the failed statement would reveal it.
  EXPECT_THAT(load_log, Not(HasSubstr(kPassword)));
  EXPECT_EQ(settings->GetString("admin_token"), kPassword);

  const std::string update_log = LogOf([&] {
    settings->UpdateConfig(object{{"admin_token", "Changed-Secret-789"}, {"name", "n"}});
  });
  EXPECT_THAT(update_log, HasSubstr("settings are read-only"));
  EXPECT_THAT(update_log, Not(HasSubstr("Changed-Secret-789")));
  // The failed write does not undo the change in memory: the new password is in force for this
  // object, while the table still has no `settings` row.
  EXPECT_EQ(settings->GetString("admin_token"), "Changed-Secret-789");
  EXPECT_EQ(settings->GetString("name"), "n");
  EXPECT_THAT(SettingsRows(), IsEmpty());
}

TEST_P(AppSettingsTest, UpdateCopiesValuesOutOfCallersMemory) {
  const std::unique_ptr<AppSettings> settings = Loaded();
  std::vector<unsigned char> buffer(8192);
  {
    // The parsed body lives in `buffer`, which is ample for so short a document. Body and arena
    // are destroyed at the end of this block, before the bytes are overwritten, so no destructor
    // reads the changed memory.
    boost::json::monotonic_resource arena(buffer.data(), buffer.size());
    const value body = boost::json::parse(
        R"({"name":"a name long enough to need its own allocation","expireStyle":["day","count"]})",
        &arena);
    settings->UpdateConfig(body.as_object());
  }
  // Any pointer into the caller's memory that the settings had kept would now lead to 0xAB bytes,
  // and the comparisons below would fail.
  std::fill(buffer.begin(), buffer.end(), 0xAB);
  EXPECT_EQ(settings->GetString("name"), "a name long enough to need its own allocation");
  EXPECT_THAT(settings->GetStringSlice("expireStyle"), ElementsAre("day", "count"));
}

TEST_P(AppSettingsTest, RecordsFirstStartOnce) {
  // The object is dropped at once; the row it leaves behind is what counts.
  Loaded();
  EXPECT_THAT(Rows("SELECT value FROM keyvalue WHERE key = 'sys_start'"),
              ElementsAre("1714525387123"));
  // This clock stands 18000000 ms later, at 1714543387123. The row must keep the first value, so
  // the later load may not overwrite it.
  const std::unique_ptr<AppSettings> later = New(kFirstStart + std::chrono::hours(5));
  later->LoadConfig();
  EXPECT_THAT(Rows("SELECT value FROM keyvalue WHERE key = 'sys_start'"),
              ElementsAre("1714525387123"));
}

TEST_P(AppSettingsTest, FirstStartIsStoredInEpochMilliseconds) {
  const auto now_ms = [] {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now_ms();
  // No clock is passed here, so the time comes from the default one. It must lie between the two
  // readings taken around the load.
  AppSettings settings(db(), std::string(kPassword));
  settings.LoadConfig();
  const int64_t after = now_ms();
  const std::vector<std::string> rows = Rows("SELECT value FROM keyvalue WHERE key = 'sys_start'");
  // Thirteen digits tell milliseconds from seconds, which have ten. This is an ASSERT because
  // `rows[0]` is read next.
  ASSERT_THAT(rows, ElementsAre(MatchesRegex("[0-9]{13}")));
  EXPECT_GE(std::stoll(rows[0]), before);
  EXPECT_LE(std::stoll(rows[0]), after);
}

struct StoredCase {
  const char* name;
  const char* document;
  const char* key;
  std::string text;
  int64_t integer;
  // True exactly where `integer` is 1. JSON true has the integer 0 and so counts as false, while
  // 1.9 truncates to 1 and counts as true.
  bool flag;
  std::vector<std::string> slice;
};

// Values read back from the stored document: every number is a double there.
TEST_P(AppSettingsTest, StoredDocumentValues) {
  // A list has two text forms. GetString writes it as JSON, where the first item is 1000000, while
  // GetStringSlice converts item by item and gives "1e+06" for the same double and an empty text
  // for null.
  const StoredCase cases[] = {
      {"TrueIsNotOne", R"({"openUpload":true})", "openUpload", "true", 0, false, {}},
      {"NumberOne", R"({"openUpload":1})", "openUpload", "1", 1, true, {}},
      {"TextOne", R"({"openUpload":"1"})", "openUpload", "1", 1, true, {}},
      {"FractionTruncates", R"({"openUpload":1.9})", "openUpload", "1.9", 1, true, {}},
      {"Zero", R"({"openUpload":0})", "openUpload", "0", 0, false, {}},
      {"WholeNumberIsDouble",
       R"({"uploadSize":10485760})",
       "uploadSize",
       "1.048576e+07",
       10485760,
       false,
       {}},
      {"NullBeatsDefault", R"({"uploadSize":null})", "uploadSize", "", 0, false, {}},
      {"NumbersInListsAreDoubles",
       R"({"expireStyle":[1000000,"day",true,null]})",
       "expireStyle",
       R"([1000000,"day",true,null])",
       0,
       false,
       {"1e+06", "day", "true", ""}},
      {"KeyOnlyStored", R"({"extra":5})", "extra", "5", 5, false, {}},
  };
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    // StoreSettingsRow does not replace, so the row of the case before has to go first.
    Run({"DELETE FROM keyvalue"});
    StoreSettingsRow(c.document);
    const std::unique_ptr<AppSettings> settings = Loaded();
    EXPECT_EQ(settings->GetString(c.key), c.text);
    EXPECT_EQ(settings->GetInt(c.key), c.integer);
    // The second call checks that reading a value does not change the next answer.
    EXPECT_EQ(settings->GetInt(c.key), c.integer);
    EXPECT_EQ(settings->GetBool(c.key), c.flag);
    EXPECT_EQ(settings->GetStringSlice(c.key), c.slice);
  }
}

// The change to doubles reaches nested values too: 2 in an object within a list, and 3 in a list
// within an object, under a key with a default and one without.
TEST_P(AppSettingsTest, NestedStoredNumbersAreDoubles) {
  StoreSettingsRow(R"({"themesChoices":[{"name":"x","version":2}],"extra":{"n":[3]}})");
  const std::unique_ptr<AppSettings> settings = Loaded();
  EXPECT_TRUE(settings->Get("themesChoices").at(0).at("version").is_double());
  EXPECT_TRUE(settings->Get("extra").at("n").at(0).is_double());
}

TEST_P(AppSettingsTest, GetAllConfigOverlaysUserLayer) {
  StoreSettingsRow(R"({"name":"mine","extra":"kept","uploadSize":null})");
  const std::unique_ptr<AppSettings> settings = Loaded();
  const object all = settings->GetAllConfig();
  // The 44 defaults plus `extra`. `name` and `uploadSize` replace defaults and add nothing. A new
  // default changes this number as well as kDefaultsJson.
  EXPECT_EQ(all.size(), 45u);
  EXPECT_EQ(all.at("name"), "mine");
  EXPECT_EQ(all.at("extra"), "kept");
  // A stored null counts as a value and hides the default 10485760.
  EXPECT_TRUE(all.at("uploadSize").is_null());
  EXPECT_EQ(all.at("opacity"), 0.9);
  EXPECT_EQ(all.at("admin_token").as_string(), kPassword);
}

// A value given to an update keeps its kind while the object lives: the int64 10485760 reads as
// "10485760", the double of the same size as "1.048576e+07".
struct CoercionCase {
  const char* name;
  value given;  // passed to UpdateConfig for "uploadSize", whose default is 10485760
  std::string text;
  int64_t integer;
  bool flag;
  std::vector<std::string> slice;
};

// Text is an integer when all of it is an optional sign followed by digits: "+42" is 42, but " 5",
// "1.0" and "12a" give 0. A proper number outside int64 is held at the nearer end, so
// "9223372036854775808" gives kMax. The form is judged before the size: "99999999999999999999x"
// gives 0, not kMax.
std::vector<CoercionCase> CoercionCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Doubles truncate toward zero and are held within int64: -2.5 gives -2, 1e300 gives kMax and
  // NaN gives 0. Their text has the shortest digits that read back the same, with an exponent from
  // a million up ("1e+06") and below 0.0001 ("1e-05").
  return {
      {"Null", nullptr, "", 0, false, {}},
      {"Text", "abc", "abc", 0, false, {}},
      {"TextOne", "1", "1", 1, true, {}},
      {"TextPlusSign", "+42", "+42", 42, false, {}},
      {"TextMinusSign", "-7", "-7", -7, false, {}},
      {"TextLeadingZeros", "007", "007", 7, false, {}},
      {"TextLeadingSpace", " 5", " 5", 0, false, {}},
      {"TextTrailingSpace", "5 ", "5 ", 0, false, {}},
      {"TextFraction", "1.0", "1.0", 0, false, {}},
      {"TextEmpty", "", "", 0, false, {}},
      {"TextSignOnly", "-", "-", 0, false, {}},
      {"TextTwoSigns", "+-1", "+-1", 0, false, {}},
      {"TextHex", "0x10", "0x10", 0, false, {}},
      {"TextTrailingLetter", "12a", "12a", 0, false, {}},
      {"TextInt64Max", "9223372036854775807", "9223372036854775807", kMax, false, {}},
      {"TextAboveInt64", "9223372036854775808", "9223372036854775808", kMax, false, {}},
      {"TextFarAbove", "99999999999999999999999", "99999999999999999999999", kMax, false, {}},
      {"TextInt64Min", "-9223372036854775808", "-9223372036854775808", kMin, false, {}},
      {"TextBelowInt64", "-9223372036854775809", "-9223372036854775809", kMin, false, {}},
      {"TextOverflowThenJunk", "99999999999999999999x", "99999999999999999999x", 0, false, {}},
      {"IntOne", int64_t{1}, "1", 1, true, {}},
      {"IntNegative", int64_t{-5}, "-5", -5, false, {}},
      {"IntKeepsDecimalForm", int64_t{10485760}, "10485760", 10485760, false, {}},
      {"IntMax", kMax, "9223372036854775807", kMax, false, {}},
      {"UnsignedAboveInt64",
       std::numeric_limits<uint64_t>::max(),
       "18446744073709551615",
       kMax,
       false,
       {}},
      {"DoubleOne", 1.0, "1", 1, true, {}},
      {"DoubleOnePointNine", 1.9, "1.9", 1, true, {}},
      {"DoubleNegativeTruncatesUp", -2.5, "-2.5", -2, false, {}},
      {"DoubleOpacity", 0.9, "0.9", 0, false, {}},
      {"DoubleTenMiB", 10485760.0, "1.048576e+07", 10485760, false, {}},
      {"DoubleMillion", 1e6, "1e+06", 1000000, false, {}},
      {"DoubleSixDigits", 123456.0, "123456", 123456, false, {}},
      {"DoubleJustBelowMillion", 999999.5, "999999.5", 999999, false, {}},
      {"DoubleNegativeMillions", -1234567.5, "-1.2345675e+06", -1234567, false, {}},
      {"DoubleTenThousandth", 0.0001, "0.0001", 0, false, {}},
      {"DoubleHundredThousandth", 1e-5, "1e-05", 0, false, {}},
      {"DoubleShortestDigits", 0.1 + 0.2, "0.30000000000000004", 0, false, {}},
      {"DoubleThreeDigitExponent", 1e300, "1e+300", kMax, false, {}},
      {"DoubleHugeNegative", -1e300, "-1e+300", kMin, false, {}},
      {"DoubleTwoToThe63", 9223372036854775808.0, "9.223372036854776e+18", kMax, false, {}},
      {"DoubleMinusTwoToThe63", -9223372036854775808.0, "-9.223372036854776e+18", kMin, false, {}},
      {"DoubleNegativeZero", -0.0, "-0", 0, false, {}},
      {"DoubleSmallestSubnormal", 5e-324, "5e-324", 0, false, {}},
      {"DoubleNaN", nan, "NaN", 0, false, {}},
      {"DoubleInfinity", inf, "+Inf", kMax, false, {}},
      {"DoubleMinusInfinity", -inf, "-Inf", kMin, false, {}},
      {"True", true, "true", 0, false, {}},
      {"False", false, "false", 0, false, {}},
      {"TextList", array{"a", "b"}, R"(["a","b"])", 0, false, {"a", "b"}},
      {"MixedList",
       array{int64_t{1}, 0.5, 1e7, true, nullptr, "x", array{1}, object{{"k", 1}}},
       R"([1,0.5,10000000,true,null,"x",[1],{"k":1}])",
       0,
       false,
       {"1", "0.5", "1e+07", "true", "", "x", "[1]", R"({"k":1})"}},
      {"EmptyList", array{}, "[]", 0, false, {}},
      {"ObjectInKeyOrder",
       object{{"b", 1}, {"a", "<x>"}},
       R"({"a":"\u003cx\u003e","b":1})",
       0,
       false,
       {}},
  };
}

// How the getters read values back, which no engine takes part in: on SQLite only.
class AppSettingsCoercionTest : public AppSettingsFixture,
                                public testing::WithParamInterface<CoercionCase> {};

TEST_P(AppSettingsCoercionTest, GettersCoerceUpdatedValue) {
  const CoercionCase& c = GetParam();
  const std::unique_ptr<AppSettings> settings = Loaded();
  // The default of this key is an integer, yet the update takes every kind unchanged. Conversion
  // happens in the getters at the time of reading.
  settings->UpdateConfig(object{{"uploadSize", c.given}});
  EXPECT_EQ(settings->GetString("uploadSize"), c.text);
  EXPECT_EQ(settings->GetInt("uploadSize"), c.integer);
  EXPECT_EQ(settings->GetInt("uploadSize"), c.integer);
  EXPECT_EQ(settings->GetBool("uploadSize"), c.flag);
  EXPECT_EQ(settings->GetStringSlice("uploadSize"), c.slice);
  const value got = settings->Get("uploadSize");
  // NaN is not equal to itself, so the plain comparison would fail even for a right answer.
  if (c.given.is_double() && std::isnan(c.given.get_double())) {
    EXPECT_TRUE(got.is_double() && std::isnan(got.get_double()));
  } else {
    EXPECT_EQ(got, c.given);  // kind and value as given
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, AppSettingsCoercionTest, testing::ValuesIn(CoercionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Readers in other threads must see each update whole, and never an older one after a newer.
TEST_P(AppSettingsTest, ReadersSeeWholeUpdatesInOrder) {
  constexpr int kUpdates = 150;
  const std::unique_ptr<AppSettings> settings = Loaded();
  const auto update = [&](int i) {
    // Both keys carry the same number in one update, so a reader that finds 7 beside "v8" has seen
    // half of one.
    settings->UpdateConfig(object{{"uploadCount", i}, {"name", "v" + std::to_string(i)}});
  };
  // Readers expect `name` to match `uploadCount` from their first round. The defaults do not
  // match, so a proper pair must be in place before the threads start.
  update(0);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  // Readers just count what goes wrong, and the main thread checks the totals after the joins.
  // `reads` tells it that a reader has finished at least one round.
  const auto reader = [&](std::atomic<int64_t>& reads) {
    int64_t last = 0;
    while (!done.load()) {
      const object all = settings->GetAllConfig();
      const int64_t count = all.at("uploadCount").as_int64();
      if (all.at("name").as_string() != "v" + std::to_string(count)) ++torn;
      const int64_t single = settings->GetInt("uploadCount");
      // The single read comes after the whole one, so it may be newer but not older. Rounds of 5,
      // 5 and then 6, 7 are fine; 6 followed by 5 is a step back, within a round or between two.
      if (count < last || single < count) ++backwards;
      last = single;
      ++reads;
    }
  };
  std::atomic<int64_t> reads_a{0};
  std::atomic<int64_t> reads_b{0};
  std::thread a(reader, std::ref(reads_a));
  std::thread b(reader, std::ref(reads_b));
  while (reads_a.load() == 0 || reads_b.load() == 0) std::this_thread::yield();
  // Both readers have completed a round by now, so these updates run against active reads.
  for (int i = 1; i < kUpdates; ++i) update(i);
  // Must come before the joins, because the readers loop until they see it.
  done = true;
  a.join();
  b.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(settings->GetString("name"), "v" + std::to_string(kUpdates - 1));
}

// Writers on different keys must not lose each other's changes, in memory or in the document:
// neither key may ever step back, as watched from another thread, and both end at their last
// value.
TEST_P(AppSettingsTest, ConcurrentUpdatesAreNotLost) {
  constexpr int kUpdates = 60;
  const std::unique_ptr<AppSettings> settings = Loaded();
  // The default `uploadCount` is 10, so a writer's first value of 1 would look like a step back.
  // Starting both keys at 0 rules that out.
  settings->UpdateConfig(object{{"uploadCount", 0}, {"uploadMinute", 0}});
  std::atomic<int> finished{0};
  const auto writer = [&](const char* key) {
    // Each writer names just its own key. An update built on a copy taken before the other
    // writer's change would put that other key back to its older value.
    for (int i = 1; i <= kUpdates; ++i) settings->UpdateConfig(object{{key, i}});
    ++finished;
  };
  std::thread a(writer, "uploadCount");
  std::thread b(writer, "uploadMinute");
  int64_t last_count = 0;
  int64_t last_minute = 0;
  int regressions = 0;
  // If both writers finish before the first look, the loop does not run and the checks after the
  // joins decide alone.
  while (finished.load() < 2) {
    const object all = settings->GetAllConfig();
    const int64_t count = all.at("uploadCount").as_int64();
    const int64_t minute = all.at("uploadMinute").as_int64();
    if (count < last_count || minute < last_minute) ++regressions;
    last_count = count;
    last_minute = minute;
  }
  a.join();
  b.join();
  EXPECT_EQ(regressions, 0);
  EXPECT_EQ(settings->GetInt("uploadCount"), kUpdates);
  EXPECT_EQ(settings->GetInt("uploadMinute"), kUpdates);
  // Whichever writer stored last, its document must also hold the other one's final value.
  EXPECT_THAT(SettingsRows(), ElementsAre(R"({"uploadCount":60,"uploadMinute":60})"));
}

}  // namespace
}  // namespace stashly
