/*
 * Drives Request::ReadForm with a scripted body source to show where reading stops. Each case gets
 * a fresh spill directory, body and request, runs the read on its own io_context until it
 * finishes, and is checked for its outcome. Where a case bounds the pieces, the count kept by
 * PiecesBody shows that the reader stopped pulling soon after the cap.
 */
#include "http/request.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "temp_dir.h"

namespace stashly {
namespace {

namespace asio = boost::asio;

// A body handed over in pieces of `piece` bytes; after `body` it goes on with `endless` filler
// pieces when that is set, as a client that never stops sending would.
class PiecesBody final : public BodySource {
 public:
  PiecesBody(std::string body, size_t piece, bool endless)
      : body_(std::move(body)), piece_(piece), endless_(endless) {}

  asio::awaitable<Result<std::string_view>> Next() override {
    ++pulled_;
    if (at_ < body_.size()) {
      // substr clamps at the end, so the last piece may be shorter than piece_.
      const std::string_view next = std::string_view(body_).substr(at_, piece_);
      at_ += next.size();
      co_return next;
    }
    // The empty view is the end mark that the reading loops wait for.
    if (!endless_) co_return std::string_view{};
    // Kept in a member, since the view must stay valid until the next call.
    filler_.assign(piece_, 'f');
    co_return std::string_view(filler_);
  }

  std::optional<uint64_t> Length() const override { return std::nullopt; }  // as if chunked

  int pulled() const { return pulled_; }

 private:
  const std::string body_;
  const size_t piece_;
  const bool endless_;
  size_t at_ = 0;
  std::string filler_;
  int pulled_ = 0;
};

Result<Form> ReadForm(Request& request, std::optional<int64_t> max_bytes) {
  asio::io_context io;
  std::optional<Result<Form>> form;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { form.emplace(co_await request.ReadForm(max_bytes)); },
      asio::detached);
  // Blocks until the coroutine is done, which keeps the locals it captures by reference alive
  // while it uses them.
  io.run();
  return std::move(*form);
}

// Leaves the file part open: the caller supplies its data and, for a complete form, the closing
// boundary. Filler sent after Multipart("") therefore counts as more file data.
std::string Multipart(std::string_view file_start) {
  return "--b\r\nContent-Disposition: form-data; name=\"expire_value\"\r\n\r\n1\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
         std::string(file_start);
}

enum class Outcome { kForm, kTooLarge, kOtherError };

struct CapCase {
  const char* name;
  const char* content_type;
  std::string body;
  bool endless;
  std::optional<int64_t> max_bytes;
  Outcome outcome;
  int most_pieces;  // the reader stops within this many pieces; 0 for no bound
};

TEST(RequestTest, ReadFormCutsABodyOffOnceItPassesTheCap) {
  const std::string complete = Multipart("data\r\n--b--\r\n");
  const int64_t size = static_cast<int64_t>(complete.size());
  const char* multipart = "multipart/form-data; boundary=b";
  const char* url_encoded = "application/x-www-form-urlencoded";
  // The endless cases take their piece bounds from the 64 KiB piece size. 3 MiB is 48 pieces, so
  // the short opening piece and 48 fillers pass the cap at 49 pulls, within 50; 1 MiB is 16
  // pieces, passed at 17 pulls, within 20.
  const CapCase cases[] = {
      {"MultipartAtTheCap", multipart, complete, false, size, Outcome::kForm, 0},
      {"MultipartOneByteOver", multipart, complete, false, size - 1, Outcome::kTooLarge, 0},
      {"MultipartWithoutCap", multipart, Multipart(std::string(3 << 20, 'x') + "\r\n--b--\r\n"),
       false, std::nullopt, Outcome::kForm, 0},
      {"MalformedUnderTheCap", multipart, Multipart("unfinished"), false, size,
       Outcome::kOtherError, 0},
      {"EndlessMultipart", multipart, Multipart(""), true, 3 << 20, Outcome::kTooLarge, 50},
      {"UrlEncodedAtTheCap", url_encoded, "a=1&b=2", false, 7, Outcome::kForm, 0},
      {"UrlEncodedOneByteOver", url_encoded, "a=1&b=2", false, 6, Outcome::kTooLarge, 0},
      {"EndlessUrlEncoded", url_encoded, "text=", true, 1 << 20, Outcome::kTooLarge, 20},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir spill;
    // No budget is set, so takeMemory lets each read go on at once. Request keeps references to
    // limits and body, so both are declared before it and outlive it.
    const BodyLimits limits{.spill_dir = spill.path()};
    PiecesBody body(c.body, 64 << 10, c.endless);
    Request request(Request::Head{.headers = {{"Content-Type", c.content_type}}}, body, limits);
    const Result<Form> form = ReadForm(request, c.max_bytes);
    switch (c.outcome) {
      case Outcome::kForm:
        EXPECT_TRUE(form.has_value()) << form.error().message;
        break;
      case Outcome::kTooLarge:
        ASSERT_FALSE(form.has_value());
        EXPECT_EQ(form.error().kind, ErrorKind::kTooLarge);
        // Parts spilled to disk before the cut are gone with the reader.
        EXPECT_TRUE(std::filesystem::is_empty(spill.path()));
        break;
      case Outcome::kOtherError:
        ASSERT_FALSE(form.has_value());
        EXPECT_EQ(form.error().kind, ErrorKind::kInvalidInput);
        break;
    }
    if (c.most_pieces > 0) {
      EXPECT_LE(body.pulled(), c.most_pieces);
    }
  }
}

}  // namespace
}  // namespace stashly
