#include "http/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include "utils/log.h"

namespace stashly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using RequestParser = http::request_parser<http::buffer_body>;

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kBodyPiece = 1 << 20;       // bytes asked of the socket per body read
constexpr size_t kChunkedPiece = 64 << 10;   // per read of a chunked body, through the parser
constexpr uint64_t kDrainLimit = 256 << 10;  // unread body we still read to keep the connection
constexpr size_t kIdleBufferLimit = 64 << 10;
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; nullopt for a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw) {
  std::string path;
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int high = HexValue(raw[i + 1]);
    const int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

// Splits a request target into its decoded path and raw query; nullopt when it cannot be read.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t authority = target.find("//") + 2;
    const size_t path_start = target.find_first_of("/?", authority);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
    if (target.front() == '?') return std::nullopt;
  }
  if (target == "*") return std::pair<std::string, std::string>{"*", ""};
  if (target.empty() || target.front() != '/') return std::nullopt;
  const size_t question = target.find('?');
  std::optional<std::string> path = DecodePath(target.substr(0, question));
  if (!path) return std::nullopt;
  std::string query;
  if (question != std::string_view::npos) query = target.substr(question + 1);
  return std::pair{std::move(*path), std::move(query)};
}

std::string FormatElapsed(std::chrono::steady_clock::duration elapsed) {
  const double micros = std::chrono::duration<double, std::micro>(elapsed).count();
  if (micros < 1000) return fmt::format("{:.3f}µs", micros);
  if (micros < 1e6) return fmt::format("{:.3f}ms", micros / 1e3);
  return fmt::format("{:.3f}s", micros / 1e6);
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &local);
  return std::string(text, n);
}

// The body of the request being served, read from the connection as the handler asks for it.
// A body of known length is read straight into large pieces, a chunked one through the parser.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                 bool expects_continue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        expects_continue_(expects_continue),
        chunked_(parser.chunked()),
        remaining_(parser.is_done() ? 0 : parser.content_length_remaining().value_or(0)) {}

  asio::awaitable<Result<std::string_view>> Next() override {
    if (failed_) co_return Error{"the request body could not be read"};
    if (!Unfinished()) co_return std::string_view{};
    if (expects_continue_ && !sent_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      sent_continue_ = true;
      const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return fail(ec);
    }
    if (!piece_) {
      // Sized to the body, so a small request does not pay for a large buffer; not zeroed.
      piece_size_ = chunked_ ? kChunkedPiece : std::min<uint64_t>(remaining_, kBodyPiece);
      piece_ = std::make_unique_for_overwrite<char[]>(piece_size_);
    }
    if (chunked_) co_return co_await nextChunked();
    co_return co_await nextOfLength();
  }

  // Whether the handler left part of the body unread; the connection must then drain or close.
  bool Unfinished() const { return chunked_ ? !parser_.is_done() : remaining_ > 0; }
  // Bytes of the body still unread, when the length is known.
  std::optional<uint64_t> Remaining() const {
    return chunked_ ? std::nullopt : std::optional<uint64_t>(remaining_);
  }
  bool Failed() const { return failed_; }
  // True when the client waits for "100 Continue" that was never sent: it will not send the body.
  bool WithheldBody() const { return expects_continue_ && !sent_continue_; }

 private:
  asio::awaitable<Result<std::string_view>> nextOfLength() {
    // What arrived with the head comes first; after that the socket fills whole pieces.
    size_t got = std::min<uint64_t>(buffer_.size(), remaining_);
    if (got > 0) {
      asio::buffer_copy(asio::buffer(piece_.get(), got), buffer_.data());
      buffer_.consume(got);
    } else {
      const size_t want = std::min<uint64_t>(piece_size_, remaining_);
      const auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(piece_.get(), want), kNoThrow);
      if (ec) co_return fail(ec);
      got = n;
    }
    remaining_ -= got;
    co_return std::string_view(piece_.get(), got);
  }

  asio::awaitable<Result<std::string_view>> nextChunked() {
    while (!parser_.is_done()) {
      parser_.get().body().data = piece_.get();
      parser_.get().body().size = piece_size_;
      auto [ec, n] = co_await http::async_read_some(socket_, buffer_, parser_, kNoThrow);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return fail(ec);
      const size_t got = piece_size_ - parser_.get().body().size;
      if (got > 0) co_return std::string_view(piece_.get(), got);
    }
    co_return std::string_view{};
  }

  Error fail(const boost::system::error_code& ec) {
    failed_ = true;
    return Error{ec.message()};
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const bool expects_continue_;
  const bool chunked_;
  uint64_t remaining_;  // of a body of known length
  bool sent_continue_ = false;
  bool failed_ = false;
  std::unique_ptr<char[]> piece_;  // the buffer that pieces are read into
  size_t piece_size_ = 0;
};

}  // namespace

struct Server::Impl {
  Impl(const Router& router, ServerOptions options)
      : router(router),
        options(std::move(options)),
        work(static_cast<size_t>(this->options.work_threads)),
        ios(MakeContexts(this->options.io_threads)),
        acceptor(*ios.front()) {}

  // One context per I/O thread, each run by its thread alone: a connection stays on the context
  // that accepted it, so its completions need no locking or waking of other threads.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int i = 0; i < std::max(count, 1); ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    return contexts;
  }

  asio::awaitable<void> Accept();
  asio::awaitable<void> Session(tcp::socket socket);
  asio::awaitable<Reply> RunChain(Request& request, size_t layer);
  asio::awaitable<Reply> Route(Request& request);
  asio::awaitable<bool> Write(tcp::socket& socket, Reply& reply, const Request* request,
                              unsigned version, bool keep_alive);
  asio::awaitable<void> Linger(tcp::socket& socket, beast::flat_buffer& buffer);

  const Router& router;
  const ServerOptions options;
  std::vector<Middleware> layers;
  asio::thread_pool work;
  std::vector<std::unique_ptr<asio::io_context>> ios;  // ios[0] also runs the acceptor
  tcp::acceptor acceptor;
  size_t next_context = 0;  // where the next connection goes; used by Accept only
  std::mutex live_mu;
  std::unordered_set<int> live_sockets;  // guarded by live_mu
  bool stopping = false;                 // guarded by live_mu
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

void Server::Use(Middleware layer) { impl_->layers.push_back(std::move(layer)); }

Result<void> Server::Listen(uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor& acceptor = impl_->acceptor;
  // One dual-stack socket serves IPv6 and IPv4; machines without IPv6 get IPv4 only.
  if (acceptor.open(tcp::v6(), ec); !ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind({tcp::v6(), port}, ec);
    if (ec) acceptor.close();
  }
  if (!acceptor.is_open()) {
    ec = {};
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind({tcp::v4(), port}, ec);
    if (ec) return Error{ec.message()};
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return {};
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Result<void> Server::Serve() {
  Impl& impl = *impl_;
  std::optional<Error> failure;
  // The other contexts have nothing to do until connections arrive: keep them running while
  // Accept does.
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (size_t i = 1; i < impl.ios.size(); ++i) guards.emplace_back(impl.ios[i]->get_executor());
  asio::co_spawn(*impl.ios.front(), impl.Accept(), [&](std::exception_ptr e) {
    for (Guard& guard : guards) guard.reset();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      failure = Error{error.what()};
    }
    for (const auto& io : impl.ios) io->stop();
  });
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl.ios.size(); ++i) {
    threads.emplace_back([&impl, i] { impl.ios[i]->run(); });
  }
  impl.ios.front()->run();
  for (std::thread& thread : threads) thread.join();
  if (failure) return *failure;
  return Error{"the server stopped"};
}

void Server::Stop() {
  // Ends every connection from the operating system's side, which makes their pending reads and
  // writes fail, so sessions and handlers finish on their own and Serve returns once nothing is
  // left: no coroutine is ever destroyed while another context still refers to it.
  Impl& impl = *impl_;
  asio::post(*impl.ios.front(), [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  });
  std::lock_guard lock(impl.live_mu);
  impl.stopping = true;
  for (const int fd : impl.live_sockets) ::shutdown(fd, SHUT_RDWR);
}

asio::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    asio::io_context& io = *ios[next_context];
    auto [ec, socket] = co_await acceptor.async_accept(io, kNoThrow);
    if (ec) {
      // Running out of descriptors or a client that vanished before accept is not fatal.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      asio::steady_timer pause(*ios.front(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    next_context = (next_context + 1) % ios.size();
    asio::co_spawn(io, Session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::Session(tcp::socket socket) {
  struct Registration {  // keeps the socket known to Stop for the session's life
    Impl& impl;
    const int fd;
    Registration(Impl& owner, int handle) : impl(owner), fd(handle) {
      std::lock_guard lock(impl.live_mu);
      impl.live_sockets.insert(fd);
      if (impl.stopping) ::shutdown(fd, SHUT_RDWR);
    }
    ~Registration() {
      std::lock_guard lock(impl.live_mu);
      impl.live_sockets.erase(fd);
    }
  } registration(*this, socket.native_handle());
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  boost::asio::ip::address peer = remote.address();
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
  }
  const std::string peer_text = ec ? std::string() : peer.to_string();
  beast::flat_buffer buffer;

  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // each endpoint bounds what it reads
    auto [read_error, header_bytes] =
        co_await http::async_read_header(socket, buffer, parser, kNoThrow);
    if (read_error) {
      // Errors of the HTTP category other than these two mean the client sent something malformed;
      // the rest mean it went away.
      const bool malformed = read_error.category() ==
                                 beast::http::make_error_code(http::error::bad_target).category() &&
                             read_error != http::error::end_of_stream &&
                             read_error != http::error::partial_message;
      if (malformed) {
        co_await asio::async_write(socket, asio::buffer(kBadRequest), kNoThrow);
        co_await Linger(socket, buffer);
      }
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    auto& head = parser.get();
    const unsigned version = head.version();
    if (version != 10 && version != 11) {
      co_await asio::async_write(socket, asio::buffer(kBadRequest), kNoThrow);
      co_await Linger(socket, buffer);
      co_return;
    }
    const std::string method(head.method_string());
    const std::string target(head.target());

    std::optional<std::pair<std::string, std::string>> split = SplitTarget(target);
    Reply reply;
    bool keep_alive = head.keep_alive();
    const bool expects_continue =
        version >= 11 && beast::iequals(head[http::field::expect], "100-continue");
    ConnectionBody body(socket, buffer, parser, expects_continue);
    std::optional<Request> request;
    if (!split) {
      reply = Reply::Text(400, "400 Bad Request", "text/plain; charset=utf-8");
      keep_alive = false;
    } else {
      Request::Head request_head{.method = method,
                                 .target = target,
                                 .path = std::move(split->first),
                                 .query = std::move(split->second),
                                 .headers = {},
                                 .peer = peer};
      for (const auto& field : head) {
        request_head.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
      }
      request.emplace(std::move(request_head), body, options.limits);
      reply = co_await RunChain(*request, 0);
    }

    if (body.Failed()) keep_alive = false;
    if (body.Unfinished()) {
      const std::optional<uint64_t> remaining = body.Remaining();
      if (body.WithheldBody() || (remaining && *remaining > kDrainLimit)) keep_alive = false;
    }
    const bool written =
        co_await Write(socket, reply, request ? &*request : nullptr, version, keep_alive);
    reply.file.reset();  // the downloaded file closes as soon as it is sent
    if (options.log_requests) {
      log::Request(fmt::format(
          "[STASHLY] {} | {:3d} | {:>12} | {:>15} | {:<7} \"{}\"", LocalTimestamp(), reply.status,
          FormatElapsed(std::chrono::steady_clock::now() - started), peer_text, method, target));
    }
    if (!written) co_return;
    if (keep_alive && body.Unfinished()) {
      uint64_t drained = 0;
      while (drained <= kDrainLimit) {
        Result<std::string_view> piece = co_await body.Next();
        if (!piece || piece->empty()) break;
        drained += piece->size();
      }
      if (body.Unfinished() || body.Failed()) keep_alive = false;
    }
    if (!keep_alive) {
      co_await Linger(socket, buffer);
      co_return;
    }
    if (buffer.capacity() > kIdleBufferLimit && buffer.size() == 0) buffer.shrink_to_fit();
  }
}

asio::awaitable<Reply> Server::Impl::RunChain(Request& request, size_t layer) {
  if (layer == layers.size()) co_return co_await Route(request);
  const Next next = [this, &request, layer] { return RunChain(request, layer + 1); };
  co_return co_await layers[layer](request, next);
}

asio::awaitable<Reply> Server::Impl::Route(Request& request) {
  Router::Lookup lookup = router.Find(request.method(), request.path());
  switch (lookup.kind) {
    case Router::Lookup::Kind::kFound: {
      request.set_params(std::move(lookup.params));
      const Handler& handler = *lookup.handler;
      if (lookup.dispatch == Dispatch::kInline) co_return co_await handler(request);
      co_return co_await asio::co_spawn(work, handler(request), asio::use_awaitable);
    }
    case Router::Lookup::Kind::kRedirect: {
      std::string location = CleanForwardedPrefix(request.Header("X-Forwarded-Prefix"));
      location += lookup.redirect_path;
      const std::string_view target = request.target();
      if (const size_t question = target.find('?'); question != std::string_view::npos) {
        location += target.substr(question);
      }
      Reply reply = Reply::Empty(request.method() == "GET" ? 301 : 307);
      reply.SetHeader("Location", location);
      co_return reply;
    }
    case Router::Lookup::Kind::kNotFound:
      break;
  }
  co_return Reply::Text(404, "404 page not found", "text/plain");
}

asio::awaitable<bool> Server::Impl::Write(tcp::socket& socket, Reply& reply, const Request* request,
                                          unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  if (request != nullptr) {
    for (const auto& [name, value] : request->reply_headers()) response.set(name, value);
  }
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.keep_alive(keep_alive);
  if (!reply.file) {
    response.body() = std::move(reply.body);
    response.prepare_payload();
    const auto [ec, n] = co_await http::async_write(socket, response, kNoThrow);
    co_return !ec;
  }

  FileBody& file = *reply.file;
  response.content_length(file.length);
  http::response_serializer<http::string_body> serializer(response);
  const auto [header_error, n] = co_await http::async_write_header(socket, serializer, kNoThrow);
  if (header_error) co_return false;
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  off_t offset = file.offset;
  int64_t left = file.length;
  while (left > 0) {
    const ssize_t sent = ::sendfile(socket.native_handle(), file.fd.get(), &offset,
                                    static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
    if (sent > 0) {
      left -= sent;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
      if (wait_error) co_return false;
      continue;
    }
    co_return false;  // the client went away, or the file shrank under us
  }
  co_return true;
}

asio::awaitable<void> Server::Impl::Linger(tcp::socket& socket, beast::flat_buffer& buffer) {
  // Closing with unread input makes the kernel reset the connection, which can destroy the answer
  // before the client reads it; so stop sending, then read and drop input for a moment.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  buffer.clear();
  auto drain = [&]() -> asio::awaitable<void> {
    char scrap[16 << 10];
    for (;;) {
      const auto [read_error, n] = co_await socket.async_read_some(asio::buffer(scrap), kNoThrow);
      if (read_error) co_return;
    }
  };
  asio::steady_timer timer(socket.get_executor(), kLingerTime);
  co_await (drain() || timer.async_wait(kNoThrow));
  socket.close(ec);
}

}  // namespace stashly
