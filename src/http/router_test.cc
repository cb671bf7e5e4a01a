/*
 * Checks route lookup and prefix cleaning through tables of inputs and expected results. The
 * fixture fills one router, partly through groups, and looks up paths without running a handler.
 * Registration order gets its own router, since it needs two routes that match the same path.
 */
#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace stashly {
namespace {

using Kind = Router::Lookup::Kind;

Handler Named(const std::string& name) {
  // Each handler answers with its own name, so a lookup shows which route it found.
  return [name](Request&) -> boost::asio::awaitable<Reply> {
    co_return Reply::Text(200, name, "text/plain");
  };
}

class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    router_.Handle("GET", "/", Named("index"));
    router_.Handle("GET", "/assets/*filepath", Named("asset"));
    // The groups may be locals: each only adds its prefix and forwards to router_, which keeps the
    // routes after the group is gone.
    RouteGroup share(router_, "/share");
    share.Handle("POST", "/text/", Named("text"));
    share.Handle("GET", "/select/", Named("select"));
    share.Handle("GET", "/download", Named("download"));
    RouteGroup chunk(router_, "/chunk");
    chunk.Handle("POST", "/upload/chunk/:uploadId/:chunkIndex", Named("chunk"));
    chunk.Handle("DELETE", "/upload/:uploadId", Named("cancel"));
    RouteGroup admin(router_, "/admin");
    admin.Handle("POST", "/login", Named("login"));
  }

  Router router_;
};

struct FindCase {
  const char* name;
  const char* method;
  const char* path;
  Kind kind;
  std::vector<std::pair<std::string, std::string>> params;
  // Cases that leave this out expect an empty redirect_path, so they also check that no redirect
  // was offered.
  const char* redirect = "";
};

TEST_F(RouterTest, Find) {
  // For "/chunk/upload/chunk//7" the literal ends just before the second slash, so the first
  // parameter would be empty and the match fails; the retry with a slash added fails there too.
  const FindCase cases[] = {
      {"Root", "GET", "/", Kind::kFound, {}},
      {"ExactWithSlash", "POST", "/share/text/", Kind::kFound, {}},
      {"OtherMethodIsNotFound", "PUT", "/share/text/", Kind::kNotFound, {}},
      {"GroupRouteWithoutSlash", "GET", "/share/download", Kind::kFound, {}},
      {"TwoParams",
       "POST",
       "/chunk/upload/chunk/abc/7",
       Kind::kFound,
       {{"uploadId", "abc"}, {"chunkIndex", "7"}}},
      {"ParamsKeepDecodedText", "DELETE", "/chunk/upload/a b", Kind::kFound, {{"uploadId", "a b"}}},
      {"EmptyParamDoesNotMatch", "POST", "/chunk/upload/chunk//7", Kind::kNotFound, {}},
      {"ParamStopsAtSlash", "DELETE", "/chunk/upload/a/b", Kind::kNotFound, {}},
      {"CatchAllTakesTheRest",
       "GET",
       "/assets/js/index.js",
       Kind::kFound,
       {{"filepath", "/js/index.js"}}},
      {"CatchAllBareSlash", "GET", "/assets/", Kind::kFound, {{"filepath", "/"}}},
      {"MissingSlashRedirects", "POST", "/share/text", Kind::kRedirect, {}, "/share/text/"},
      {"ExtraSlashRedirects", "POST", "/admin/login/", Kind::kRedirect, {}, "/admin/login"},
      {"GetRedirectsToo", "GET", "/share/select", Kind::kRedirect, {}, "/share/select/"},
      {"CatchAllRootRedirects", "GET", "/assets", Kind::kRedirect, {}, "/assets/"},
      {"ParamRouteWithSlashRedirects",
       "DELETE",
       "/chunk/upload/abc/",
       Kind::kRedirect,
       {},
       "/chunk/upload/abc"},
      {"RedirectOnlyForSameMethod", "GET", "/share/text", Kind::kNotFound, {}},
      {"CaseMatters", "GET", "/SHARE/select/", Kind::kNotFound, {}},
      {"Unknown", "GET", "/nothing", Kind::kNotFound, {}},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Router::Lookup lookup = router_.Find(c.method, c.path);
    EXPECT_EQ(lookup.kind, c.kind);
    // Compares order as well as content. For redirects the list must be empty, although the retry
    // for "/chunk/upload/abc/" did capture "abc" into a discarded Params.
    EXPECT_THAT(lookup.params.entries(), testing::ElementsAreArray(c.params));
    EXPECT_EQ(lookup.redirect_path, c.redirect);
    EXPECT_EQ(lookup.handler != nullptr, c.kind == Kind::kFound);
  }
}

TEST(RouterOrderTest, FirstRegisteredRouteWins) {
  Router router;
  router.Handle("GET", "/x/:id", Named("param"));
  router.Handle("GET", "/x/fixed", Named("fixed"));
  const Router::Lookup lookup = router.Find("GET", "/x/fixed");
  // Stops the test here on failure, since the parameters mean nothing without a match.
  ASSERT_EQ(lookup.kind, Kind::kFound);
  // The captured id tells the two routes apart: "/x/fixed" as a literal would have matched with no
  // parameters.
  EXPECT_THAT(lookup.params.entries(),
              testing::ElementsAre(std::pair<std::string, std::string>("id", "fixed")));
}

TEST(CleanForwardedPrefixTest, KeepsRedirectsOnSite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/", ""},
      {"/app", "/app"},
      {"app/", "/app"},
      {"/my-app/v2/", "/my-app/v2"},
      {"//evil.example", "/evil.example"},
      {"/\\evil.example", "/evil.example"},
      {"https://evil.example/x", "/https/evil.example/x"},
      {"/a/../../..", ""},
      {"/a/./b", "/a/b"},
      {"/a b<script>", "/abscript"},
  };
  for (const auto& [header, want] : cases) {
    // Names the failing header in the output, as the cases have no names of their own.
    SCOPED_TRACE(header);
    EXPECT_EQ(CleanForwardedPrefix(header), want);
  }
}

}  // namespace
}  // namespace stashly
