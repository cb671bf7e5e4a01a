/*
 * Compares ResponseHead byte for byte with a head that Beast serializes from the same inputs, then
 * checks against literal text how it treats line breaks and server-owned headers. BeastHead is the
 * reference for order too, so a header in the wrong place fails just as a wrong value does.
 */
#include "http/response_head.h"

#include <optional>
#include <sstream>
#include <string>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace stashly {
namespace {

namespace http = boost::beast::http;

// The head Beast writes for the same answer, built the way the server built it before it wrote
// heads itself: fields set in order, then keep_alive, then the length.
std::string BeastHead(int status, unsigned version, const HeaderList& first, const HeaderList& then,
                      bool keep_alive, std::optional<uint64_t> length) {
  http::response<http::empty_body> response{static_cast<http::status>(status), version};
  for (const HeaderList* list : {&first, &then}) {
    for (const auto& [name, value] : *list) response.set(name, value);
  }
  // Comes before the length because the comparison is textual and ResponseHead writes Connection
  // ahead of Content-Length.
  response.keep_alive(keep_alive);
  if (length) response.content_length(*length);
  std::ostringstream out;
  // base() is the header part alone, without a body.
  out << response.base();
  return out.str();
}

TEST(ResponseHeadTest, WritesWhatBeastWrote) {
  const HeaderList cors = {{"Access-Control-Allow-Origin", "*"}, {"Vary", "Origin"}};
  const HeaderList json = {{"Content-Type", "application/json; charset=utf-8"}};
  const HeaderList replaced = {{"vary", "Accept-Encoding"}, {"X-Extra", "1"}};
  // The less plain rows: "vary" in the second list replaces "Vary" from the first, 1 << 40 needs
  // more than 32 bits, 599 has no standard reason phrase, and 418 repeats a name within one list.
  const struct {
    int status;
    unsigned version;
    HeaderList first;
    HeaderList then;
    bool keep_alive;
    std::optional<uint64_t> length;
  } cases[] = {
      {200, 11, cors, json, true, 42},
      {200, 11, cors, json, false, 0},
      {404, 10, {}, json, true, 19},
      {404, 10, {}, json, false, 19},
      {204, 11, cors, {}, true, std::nullopt},
      {304, 11, {}, {{"ETag", "\"abc\""}}, true, std::nullopt},
      {206, 11, cors, replaced, true, uint64_t{1} << 40},
      {599, 11, {}, {}, true, 0},
      {418, 11, {}, {{"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}}, true, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResponseHead(c.status, c.version, c.first, c.then, c.keep_alive, c.length),
              BeastHead(c.status, c.version, c.first, c.then, c.keep_alive, c.length))
        << c.status << " HTTP/" << c.version << " keep-alive " << c.keep_alive;
  }
}

TEST(ResponseHeadTest, KeepsLineBreaksOutAndTheConnectionHeadersToItself) {
  const HeaderList headers = {
      {"Location", "/a\r\nSet-Cookie: x=1"}, {"Connection", "upgrade"}, {"content-length", "7"}};
  // The "upgrade" and "7" from the list are gone; "close" and 0 come from the keep_alive and
  // length arguments.
  EXPECT_EQ(ResponseHead(301, 11, {}, headers, false, 0),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /aSet-Cookie: x=1\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(ResponseHeadTest, BodilessStatuses) {
  // 199 shows that the whole 1xx range counts, not just the assigned codes.
  for (const int status : {100, 101, 199, 204, 304})
    EXPECT_TRUE(IsBodilessStatus(status)) << status;
  for (const int status : {200, 205, 206, 301, 404, 500}) {
    EXPECT_FALSE(IsBodilessStatus(status)) << status;
  }
}

}  // namespace
}  // namespace stashly
