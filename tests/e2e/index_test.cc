// The home page, public settings, robots.txt, assets and theme unpacking of the real program.

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers/index_handler.h"
#include "http_client.h"
#include "server_process.h"
#include "temp_dir.h"
#include "themes/embed.h"

namespace stashly::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the server as a process of its own in a temporary directory and judges it from outside, by
// its HTTP answers, its stderr and the files it unpacks. A test usually puts its themes on disk
// first, then calls Start, which stores settings, launches the server and connects a client, and
// then sends requests. The order matters because start-up looks at the themes directory: one that
// holds something is kept, while a missing or empty one is filled from the bundle. Expected bytes
// for bundled files come from the same embedded bundle, read directly by the test. A restart keeps
// the directory, so stored settings and themes carry over.
constexpr const char* kPassword = "index-test-password";
// These four texts are looked up as substrings of the server's stderr, so they must match its
// messages character for character. None contains another, which lets a test require kUnpacking
// and rule out kUnpacked in the same log.
constexpr const char* kSkipped = "themes 目录已存在，跳过解压";
constexpr const char* kUnpacking = "正在解压 themes 资源到当前目录...";
constexpr const char* kUnpacked = "themes 解压完成";
constexpr const char* kUnpackFailed = "解压 themes 失败: ";

// Reads in binary mode so that the result can be compared byte for byte with bundle data. A file
// that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Creates missing parent directories and replaces existing content. The temporary stream closes at
// the end of its statement, so the bytes are written out before the function returns and a server
// started next can read them.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The first file of the bundle under `prefix`, as (path, bytes).
std::pair<std::string, std::string> FirstEmbeddedFile(std::string_view prefix) {
  // Bundle paths start with the theme name and have no leading slash, as in "2024/assets/...".
  // Directory entries are skipped because they have no bytes to compare.
  for (const ThemeBundle::Entry& entry : EmbeddedThemes().entries()) {
    if (!entry.directory && entry.path.starts_with(prefix)) {
      return {std::string(entry.path), std::string(entry.data)};
    }
  }
  // An empty path means that nothing matched; callers assert on it before they cut the path up.
  return {};
}

class IndexTest : public ::testing::Test {
 protected:
  // Starts the server; `settings` (a JSON object) is merged into the stored settings first.
  void Start(const std::string& settings = "{}") {
    std::string error;
    // emplace destroys an earlier ServerProcess before it builds the new one, so Start can be
    // called again within a test. The directory stays the same, and the new settings are merged
    // into those already stored there.
    server_.emplace(dir_.path(),
                    std::map<std::string, std::string>{{"STASHLY_ADMIN_PASSWORD", kPassword}});
    // ASSERT_TRUE needs a function that returns void, so a failed start is reported here with its
    // error text instead of being returned.
    ASSERT_TRUE(server_->StartWithSettings(settings, &error)) << error;
    // The port is asked for after the start has succeeded, and a restart replaces the client along
    // with the process.
    client_.emplace(server_->port());
  }

  HttpResponse Get(const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return client_->Send({.method = "GET", .target = target, .headers = std::move(headers)});
  }

  fs::path Themes() const { return dir_.path() / "themes"; }

  // A theme of our own on disk, so that nothing here depends on the bundled pages.
  void WriteTheme(const std::string& name, const std::string& page) {
    // The script prints its theme's name, so the body of /assets/app.js tells which theme
    // answered: "2024" gives console.log('2024') and a newline.
    WriteFile(Themes() / name / "index.html", page);
    WriteFile(Themes() / name / "assets" / "app.js", "console.log('" + name + "')\n");
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and the
  // directory last, so the process never outlives its working directory within the fixture.
  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> client_;
};

TEST_F(IndexTest, PageFillsPlaceholdersInOrderAndMakesAssetPathsRelative) {
  // No theme is chosen in the settings, so this relies on themes/2024 being the default. The
  // template uses {{title}} twice and refers to assets once in double and once in single quotes,
  // to show how far each replacement reaches.
  WriteTheme("2024",
             "<title>{{title}}</title><meta content=\"{{description}}\">"
             "<meta content=\"{{keywords}}\"><i>{{opacity}}</i>"
             "<script src=\"/assets/app.js\"></script><link href='/assets/x.css'>"
             "<b style='background:{{background}}'>{{title}}</b>");
  // Values go in escaped for where they land (texts for HTML, opacity and background for CSS in
  // an attribute), so none of them can be taken for markup or for an asset reference.
  Start(R"({"name":"<Site & Co>","description":"d\"/assets/","keywords":"k1, k2","opacity":0.5,)"
        R"("background":"\"/assets/bg.png"})");
  const HttpResponse page = Get("/");
  EXPECT_EQ(page.status, 200);
  // The double-quoted "/assets/ loses its slash, while the single-quoted href keeps it. The
  // description d"/assets/ would match that pattern if it went in raw, but its quote has become
  // &quot;. In the background the quote becomes \22 and a space; the space ends the CSS escape, so
  // the slash after it is plain text.
  EXPECT_EQ(page.body,
            "<title>&lt;Site &amp; Co&gt;</title><meta content=\"d&quot;/assets/\">"
            "<meta content=\"k1, k2\"><i>0.5</i>"
            "<script src=\"assets/app.js\"></script><link href='/assets/x.css'>"
            "<b style='background:\\22 /assets/bg.png'>&lt;Site &amp; Co&gt;</b>");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("Access-Control-Allow-Origin"), "*");
}

// Both bundled pages: what an administrator writes lands escaped for its place, and nothing of it
// becomes markup or leaves its attribute or CSS string.
TEST_F(IndexTest, BundledPagesEscapeTheSiteTexts) {
  // This first start stores the hostile texts; the restarts in the loop name just a theme and rely
  // on the merge to keep them. No theme is written by the test, so the pages are those unpacked
  // from the bundle.
  Start(R"({"name":"A&B <x> \"q\"","description":"d\"><script>alert(1)</script>",)"
        R"("keywords":"k'1","background":"x'); background: red; --a: ('","opacity":"1;x"})");
  struct Case {
    const char* theme;
    std::vector<std::string> present;
  };
  // In the CSS string each special character turns into its hex code and a space: ' is \27, ) is
  // \29, ; is \3b and a blank is \20. So "x');" becomes "x\27 \29 \3b " and can end neither the
  // string nor the declaration. The opacity "1;x" becomes "1\3b x" in the same way.
  const Case cases[] = {
      {"themes/2024",
       {"<title>A&amp;B &lt;x&gt; &quot;q&quot;</title>",
        "content=\"d&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\"", "content=\"k&#39;1\""}},
      {"themes/2023",
       {"<title>A&amp;B &lt;x&gt; &quot;q&quot;</title>",
        "url('x\\27 \\29 \\3b \\20 background:\\20 red\\3b \\20 --a:\\20 \\28 \\27 ')",
        "--card-opacity: 1\\3b x\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme);
    server_->Kill();
    Start(std::string(R"({"themesSelect":")") + c.theme + R"("})");
    const std::string page = Get("/").body;
    for (const std::string& text : c.present) EXPECT_THAT(page, HasSubstr(text));
    // These look for raw markup from the settings. Matching "<script>alert" and not just
    // "<script>" leaves room for script tags that belong to the page.
    EXPECT_THAT(page, Not(HasSubstr("<x>")));
    EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  }
}

TEST_F(IndexTest, ThemeSwitchShowsAtTheNextRequest) {
  // Both themes exist before the start, so the directory is not empty and the bundle is not
  // unpacked over them.
  WriteTheme("2023", "<p>old {{title}}</p>");
  WriteTheme("2024", "<p>new {{title}}</p>");
  Start(R"({"name":"S"})");
  EXPECT_EQ(Get("/").body, "<p>new S</p>");
  EXPECT_EQ(Get("/assets/app.js").body, "console.log('2024')\n");

  const HttpResponse login =
      client_->Send({.method = "POST",
                     .target = "/admin/login",
                     .headers = {{"Content-Type", "application/json"}},
                     .body = std::string(R"({"password":")") + kPassword + R"("})"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token(boost::json::parse(login.body).at("detail").at("token").as_string());
  // Theme and name change in one PATCH, with the login token as bearer and the password repeated
  // in the body. The process is not restarted, so the requests that follow show that page and
  // assets both go by the current settings.
  const HttpResponse updated = client_->Send(
      {.method = "PATCH",
       .target = "/admin/config/update",
       .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
       .body = std::string(R"({"admin_token":")") + kPassword +
               R"(","themesSelect":"themes/2023","name":"T"})"});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Get("/").body, "<p>old T</p>");
  EXPECT_EQ(Get("/assets/app.js").body, "console.log('2023')\n");
}

TEST_F(IndexTest, UnknownThemeFailsThePageAndEveryAsset) {
  Start(R"({"themesSelect":"themes/nowhere"})");
  const HttpResponse page = Get("/");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "页面加载失败");
  EXPECT_EQ(page.Header("Content-Type"), "text/plain; charset=utf-8");
  // The asset is one that the bundle does hold under 2024, so a 404 shows that an unknown theme
  // does not fall back to another theme's files. Cutting four characters removes "2024" and leaves
  // the URL path.
  const auto [asset_path, asset_bytes] = FirstEmbeddedFile("2024/assets/");
  ASSERT_FALSE(asset_path.empty());
  const HttpResponse asset = Get(asset_path.substr(4));  // "/assets/..."
  EXPECT_EQ(asset.status, 404);
  EXPECT_EQ(asset.body, "");
}

TEST_F(IndexTest, PublicSettingsHaveExactlyElevenMembers) {
  // Some stored names differ from the public ones: page_explain is sent as explain and
  // showAdminAddr as show_admin_address. expireStyle is stored here as a string instead of an
  // array, and the answer then carries an empty array.
  Start(R"({"name":"N","description":"D","page_explain":"E","uploadSize":2048,)"
        R"("expireStyle":"day","enableChunk":1,"openUpload":0,"notify_title":"T",)"
        R"("notify_content":"C","showAdminAddr":1,"max_save_seconds":3600})");
  const HttpResponse answer = client_->Send({.method = "POST",
                                             .target = "/",
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = R"({"ignored":true})"});
  EXPECT_EQ(answer.status, 200);
  // The whole body is compared as text, so an extra member, a missing one or a changed order fails
  // the test. The request's own JSON has no effect on it.
  EXPECT_EQ(answer.body,
            R"({"code":200,"detail":{"description":"D","enableChunk":1,"expireStyle":[],)"
            R"("explain":"E","max_save_seconds":3600,"name":"N","notify_content":"C",)"
            R"("notify_title":"T","openUpload":0,"show_admin_address":1,"uploadSize":2048},)"
            R"("message":"ok"})");
}

TEST_F(IndexTest, PublicSettingsWithTheDefaults) {
  Start();
  // The object is held by value because the parsed document is a temporary that ends with this
  // statement. The POST has no body, which the server accepts.
  const boost::json::object detail =
      boost::json::parse(client_->Send({.method = "POST", .target = "/"}).body)
          .at("detail")
          .as_object();
  EXPECT_EQ(detail.size(), 11u);
  EXPECT_EQ(detail.at("name"), "请自己起一个网站名");
  EXPECT_EQ(detail.at("uploadSize"), 10485760);
  // Array comparison depends on order, so the default styles must come in this sequence.
  EXPECT_EQ(detail.at("expireStyle"),
            boost::json::parse(R"(["day","hour","minute","forever","count"])"));
  EXPECT_EQ(detail.at("openUpload"), 1);
}

TEST_F(IndexTest, RobotsTextIsSentAsStored) {
  // The raw literal passes \n to JSON as an escape, and it is stored as a real newline. The
  // expected text therefore has real line breaks, the last one included.
  Start(R"({"robotsText":"User-agent: *\nAllow: /\n"})");
  const HttpResponse robots = Get("/robots.txt");
  EXPECT_EQ(robots.status, 200);
  EXPECT_EQ(robots.body, "User-agent: *\nAllow: /\n");
  EXPECT_EQ(robots.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(IndexTest, AssetsFromDisk) {
  WriteTheme("2024", "<p>page</p>");
  // Each digit equals its own offset, so a range answer can be read directly: bytes 2-4 are "234".
  WriteFile(Themes() / "2024" / "assets" / "digits.txt", "0123456789");
  WriteFile(Themes() / "2024" / "assets" / "<b>&.txt", "odd name");
  WriteFile(Themes() / "2024" / "assets" / "sub" / "index.html", "<p>sub index</p>");
  // This file really exists one level above assets, so the 400 for the dot-dot targets comes from
  // the path being refused and not from a missing file.
  WriteFile(Themes() / "2024" / "index.html.bak", "outside assets");
  Start();

  const HttpResponse script = Get("/assets/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log('2024')\n");
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  // The date is fed back as If-Modified-Since in the NotModified case, so it must be read before
  // the table is built.
  const std::string modified = script.Header("Last-Modified");
  EXPECT_THAT(modified, ::testing::EndsWith(" GMT"));

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::pair<std::string, std::string> header;  // one more header to check, when set
  };
  // With 10 bytes the last offset is 9: the suffix -3 means 7-9, and a range from 10 starts past
  // the end and gives 416. An If-Range date that does not match cancels the range, so the full
  // file comes with 200. Redirects are relative: "./" seen from /assets/sub/index.html leads to
  // /assets/sub/, and "sub/?v=1" keeps the query.
  const Case cases[] = {
      {"Range",
       "/assets/digits.txt",
       {{"Range", "bytes=2-4"}},
       206,
       "234",
       {"Content-Range", "bytes 2-4/10"}},
      {"SuffixRange",
       "/assets/digits.txt",
       {{"Range", "bytes=-3"}},
       206,
       "789",
       {"Content-Range", "bytes 7-9/10"}},
      {"RangeOutside",
       "/assets/digits.txt",
       {{"Range", "bytes=10-"}},
       416,
       "416 Requested Range Not Satisfiable",
       {"Content-Range", "bytes */10"}},
      {"NotModified",
       "/assets/app.js",
       {{"If-Modified-Since", modified}},
       304,
       "",
       {"Last-Modified", modified}},
      {"ModifiedSince",
       "/assets/app.js",
       {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "console.log('2024')\n",
       {}},
      {"StaleIfRange",
       "/assets/digits.txt",
       {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       200,
       "0123456789",
       {}},
      {"IndexRedirect", "/assets/sub/index.html", {}, 301, "", {"Location", "./"}},
      {"DirectoryRedirect", "/assets/sub?v=1", {}, 301, "", {"Location", "sub/?v=1"}},
      {"DirectoryIndex", "/assets/sub/", {}, 200, "<p>sub index</p>", {}},
      {"DotDot", "/assets/../index.html.bak", {}, 400, "invalid URL path", {}},
      {"EncodedDotDot", "/assets/%2e%2e/index.html.bak", {}, 400, "invalid URL path", {}},
      {"Missing", "/assets/missing-file.js", {}, 404, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse answer = Get(c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (!c.header.first.empty()) {
      EXPECT_EQ(answer.Header(c.header.first), c.header.second);
    }
  }

  // The assets directory has no index.html, so it is answered with a listing. A name is escaped
  // twice over, for its two places: <b>&.txt is percent-encoded in the href and HTML-escaped in
  // the visible text. Directories get a trailing slash.
  const HttpResponse listing = Get("/assets/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"%3Cb%3E%26.txt\">&lt;b&gt;&amp;.txt</a>"));
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"sub/\">sub/</a>"));
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"app.js\">app.js</a>"));
}

TEST_F(IndexTest, PagesAndAssetsComeFromTheBundleOnceThemesIsGone) {
  Start(R"({"name":"Bundled"})");
  // The directory has to go after the start, because a start without it would unpack the bundle
  // again.
  fs::remove_all(Themes());
  const Result<std::string_view> embedded = ReadFile("2024/index.html");
  ASSERT_TRUE(embedded);
  const HttpResponse page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Bundled"));
  EXPECT_THAT(page.body, Not(HasSubstr("{{title}}")));
  EXPECT_THAT(page.body, Not(HasSubstr("\"/assets/")));

  for (const char* theme : {"2024/assets/", "2023/assets/"}) {
    const auto [path, bytes] = FirstEmbeddedFile(theme);
    ASSERT_FALSE(path.empty()) << theme;
    SCOPED_TRACE(path);
    // The first round uses the server that is already running with its default theme 2024. The
    // second needs the other theme, and since that restart unpacks the files again, they are
    // removed once more.
    if (path.starts_with("2023")) {
      server_->Kill();
      Start(R"({"themesSelect":"themes/2023"})");
      fs::remove_all(Themes());
    }
    const HttpResponse asset = Get(path.substr(4));
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.body, bytes);
    EXPECT_EQ(asset.Header("Content-Type"), EmbeddedContentType(path));
  }
  // On disk the same URL would give a listing; directories in the bundle are not listed.
  EXPECT_EQ(Get("/assets/").status, 404);  // a directory of the bundle
  EXPECT_EQ(Get("/assets//x.js").status, 404);
}

// The build stores Brotli and gzip copies beside the text assets; a client that takes one gets
// it, and names that carry their content's hash may be kept for a year.
TEST_F(IndexTest, CompressedCopiesAnswerForClientsThatTakeThem) {
  WriteTheme("2024", "<p>page</p>");
  // The copies hold plain words instead of compressed data, so the body tells which file was
  // picked and shows that its bytes are sent unchanged.
  WriteFile(Themes() / "2024" / "assets" / "app.js.br", "brotli bytes");
  WriteFile(Themes() / "2024" / "assets" / "app.js.gz", "gzip bytes");
  WriteFile(Themes() / "2024" / "assets" / "index-AbC_d-12.css", "p{}");
  Start();
  const struct {
    const char* accept;
    const char* body;
    const char* coding;
  } cases[] = {
      {"gzip, deflate, br, zstd", "brotli bytes", "br"},
      {"gzip", "gzip bytes", "gzip"},
      {"br;q=0.5, gzip", "gzip bytes", "gzip"},
      {"", "console.log('2024')\n", ""},
      {"identity", "console.log('2024')\n", ""},
      {"br;q=0, gzip;q=0", "console.log('2024')\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    // The empty case sends no Accept-Encoding header at all, which differs from sending an empty
    // one.
    if (*c.accept != '\0') headers.emplace_back("Accept-Encoding", c.accept);
    const HttpResponse asset = Get("/assets/app.js", headers);
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.body, c.body);
    EXPECT_EQ(asset.Header("Content-Encoding"), c.coding);
    EXPECT_EQ(asset.Header("Content-Type"), "text/javascript; charset=utf-8");
    // Vary is expected on the plain answer too, since a shared cache must keep the variants apart
    // whichever one it stores first.
    EXPECT_EQ(asset.Header("Vary"), "Accept-Encoding");
    EXPECT_FALSE(asset.HasHeader("Cache-Control"));  // its name does not change with its bytes
  }
  // A file without copies is sent as it is; a hashed name is kept for a year.
  const HttpResponse style = Get("/assets/index-AbC_d-12.css", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(style.body, "p{}");
  EXPECT_FALSE(style.HasHeader("Content-Encoding"));
  EXPECT_EQ(style.Header("Cache-Control"), "public, max-age=31536000, immutable");

  // From the bundle: the build's own copies.
  fs::remove_all(Themes());
  std::string script;
  for (const ThemeBundle::Entry& entry : EmbeddedThemes().entries()) {
    // Searching for the .js.br entry finds a script that surely has a Brotli copy. Dropping the
    // last three characters turns "x.js.br" into the name a client asks for, "x.js".
    if (entry.path.starts_with("2024/assets/") && entry.path.ends_with(".js.br")) {
      script = std::string(entry.path.substr(0, entry.path.size() - 3));
      break;
    }
  }
  ASSERT_FALSE(script.empty()) << "the bundle holds no Brotli copy of a script";
  for (const char* coding : {"br", "gzip"}) {
    SCOPED_TRACE(coding);
    const HttpResponse asset = Get(script.substr(4), {{"Accept-Encoding", coding}});
    EXPECT_EQ(asset.status, 200);
    EXPECT_EQ(asset.Header("Content-Encoding"), coding);
    // The type follows the script's own name, not the .br or .gz name of the copy that is sent.
    EXPECT_EQ(asset.Header("Content-Type"), EmbeddedContentType(script));
    const Result<std::string_view> copy =
        ReadFile(script + (std::string_view(coding) == "br" ? ".br" : ".gz"));
    ASSERT_TRUE(copy);
    // Comparing inside EXPECT_TRUE keeps compressed binary data out of the failure message.
    EXPECT_TRUE(asset.body == *copy);
    EXPECT_EQ(asset.Header("Cache-Control"), "public, max-age=31536000, immutable");
  }
}

// How start-up treats what is already at ./themes.
TEST_F(IndexTest, UnpacksThemesUnlessTheDirectoryHoldsSomething) {
  // prepare receives the path of themes, which does not exist yet, and sets it up before the
  // server starts. logged lists texts that must appear in stderr, and unpacked says whether the
  // bundle must then be on disk.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::vector<const char*> logged;
    bool unpacked;
  };
  // An empty directory counts as missing and is filled. A plain file in that place lets unpacking
  // begin and then fail, yet the server must still start, as the assertion in the loop demands of
  // all four cases.
  const Case cases[] = {
      {"Missing", [](const fs::path&) {}, {kUnpacking, kUnpacked}, true},
      {"Empty",
       [](const fs::path& themes) { fs::create_directories(themes); },
       {kUnpacking, kUnpacked},
       true},
      {"Filled",
       [](const fs::path& themes) { WriteFile(themes / "2024" / "index.html", "<p>mine</p>"); },
       {kSkipped},
       false},
      {"NotADirectory",
       [](const fs::path& themes) { WriteFile(themes, "a file"); },
       {kUnpacking, kUnpackFailed},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory and a server of its own instead of the fixture's. The directory
    // is declared first, so it is removed after the server object is gone.
    const TempDir dir;
    c.prepare(dir.path() / "themes");
    ServerProcess server(dir.path());
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    for (const char* line : c.logged) EXPECT_THAT(server.Stderr(), HasSubstr(line));
    if (!c.unpacked) {
      EXPECT_THAT(server.Stderr(), Not(HasSubstr(kUnpacked)));
      continue;
    }
    EXPECT_THAT(server.Stderr(), Not(HasSubstr(kSkipped)));
    // The complete bundle is compared with the disk: directories must exist, including empty ones,
    // and files must match byte for byte.
    for (const ThemeBundle::Entry& entry : EmbeddedThemes().entries()) {
      const fs::path target = dir.path() / "themes" / entry.path;
      if (entry.directory) {
        EXPECT_TRUE(fs::is_directory(target)) << target;
      } else {
        EXPECT_EQ(Slurp(target), entry.data) << target;
      }
    }
  }
}

TEST_F(IndexTest, SecondStartKeepsAnEditedPage) {
  Start();
  // This is a precondition: the page edited next must come from a real unpacking, or the second
  // start would prove nothing about keeping changes.
  ASSERT_THAT(server_->Stderr(), HasSubstr(kUnpacked));
  WriteFile(Themes() / "2024" / "index.html", "<p>edited {{title}}</p>");
  server_->Kill();
  Start();
  EXPECT_THAT(server_->Stderr(), HasSubstr(kSkipped));
  // The edited page is still a template, so {{title}} is filled in with the default site name.
  EXPECT_EQ(Get("/").body, "<p>edited 请自己起一个网站名</p>");
}

TEST_F(IndexTest, PageComesFromTheBundleWhenUnpackingFailed) {
  // A regular file at ./themes makes unpacking fail without stopping start-up. The page must then
  // come from the bundle with the stored name filled in.
  WriteFile(Themes(), "a file where the directory belongs");
  Start(R"({"name":"Fallback"})");
  EXPECT_THAT(server_->Stderr(), HasSubstr(kUnpackFailed));
  const HttpResponse page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Fallback"));
}

}  // namespace
}  // namespace stashly::testing
