#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/connection_table.h"
#include "http/envelope.h"
#include "http/memory_budget.h"
#include "http/response_head.h"
#include "utils/log.h"
#include "utils/unique_fd.h"

namespace stashly {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr size_t kBodyPiece = 1 << 20;       // bytes asked of the socket per body read
constexpr size_t kChunkedPiece = 64 << 10;   // per read of a chunked body, through the parser
constexpr size_t kReadAhead = 16 << 10;      // asked of the socket per read of a head
constexpr uint64_t kDrainLimit = 256 << 10;  // unread body we still read to keep the connection
constexpr size_t kIdleBufferLimit = 64 << 10;
// Sent per system call of a download, so that a fast reader does not hold its I/O thread for long.
constexpr int64_t kSendfilePiece = 2 << 20;
constexpr std::chrono::seconds kLingerTime{1};

// Holds back (or lets go) partly filled segments of the socket; answers whether it took.
bool SetCork(tcp::socket& socket, bool on) {
  const int value = on ? 1 : 0;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

// Failures of a request's framing, answered by the server itself.
enum FramingStatus : int {
  kClientGone = -1,
  kFramingOk = 0,
  kBadRequest = 400,
  kRequestTimeout = 408,
  kUriTooLong = 414,
  kHeaderTooLarge = 431,
  kUnavailable = 503,
};

std::string_view FramingMessage(int status) {
  switch (status) {
    case kRequestTimeout:
      return "请求超时";
    case kUriTooLong:
      return "请求地址过长";
    case kHeaderTooLarge:
      return "请求头过大";
    case kUnavailable:
      return "服务器繁忙，请稍后再试";
    default:
      return "请求格式错误";
  }
}

// A whole answer to a request the server refuses before any handler sees it; the connection
// closes after it.
std::string CannedAnswer(int status) {
  const std::string body =
      fmt::format(R"({{"code":{},"message":"{}"}})", status, FramingMessage(status));
  const HeaderList headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return ResponseHead(status, 11, headers, {}, /*keep_alive=*/false, body.size()) + body;
}

std::string FormatElapsed(Clock::duration elapsed) {
  // Three decimals of the largest unit that keeps the whole part under 1000 (seconds beyond),
  // in integers: ns count thousandths of a µs, and so on, rounded to the nearest.
  const int64_t nanos =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 0);
  const auto text = [](int64_t thousandths, std::string_view unit) {
    return fmt::format(FMT_COMPILE("{}.{:03}{}"), thousandths / 1000, thousandths % 1000, unit);
  };
  if (nanos < 1'000'000) return text(nanos, "µs");
  if (nanos < 999'999'500) return text((nanos + 500) / 1000, "ms");
  return text((nanos + 500'000) / 1'000'000, "s");
}

// When a connection must next show progress by. The session arms it before each read or write
// and disarms it while a handler works; the connection's watchdog shuts the socket down when
// the moment passes: its reading side for a read (so the session can still answer 408), both
// sides for a write. Armed and disarmed from the session's thread or a work thread, read by the
// watchdog: atomic.
class Watch {
 public:
  enum class Phase : int { kRead, kWrite };
  static constexpr int64_t kNever = INT64_MAX;

  void Arm(std::chrono::milliseconds timeout, Phase phase) {
    phase_.store(phase, std::memory_order_relaxed);
    deadline_.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_release);
  }
  void Disarm() { deadline_.store(kNever, std::memory_order_release); }
  // Whether a read or write was cut off because it made no progress in time.
  bool Expired() const { return expired_.load(std::memory_order_acquire); }

  // Run by the watchdog only: shuts the socket down when the deadline has passed; returns when
  // to look again (never later than `now` + `granularity`).
  Clock::time_point Check(int fd, Clock::duration granularity) {
    const Clock::time_point now = Clock::now();
    const int64_t deadline = deadline_.load(std::memory_order_acquire);
    const Clock::time_point latest = now + granularity;
    if (deadline == kNever) return latest;
    const Clock::time_point at{Clock::duration(deadline)};
    if (at > now) return std::min(at, latest);
    expired_.store(true, std::memory_order_release);
    ::shutdown(fd, phase_.load(std::memory_order_relaxed) == Phase::kRead ? SHUT_RD : SHUT_RDWR);
    // A second expiry (the answer to a timed-out read does not go out either) closes both ways.
    phase_.store(Phase::kWrite, std::memory_order_relaxed);
    int64_t expected = deadline;
    deadline_.compare_exchange_strong(expected, kNever, std::memory_order_acq_rel);
    return latest;
  }

 private:
  std::atomic<int64_t> deadline_{kNever};  // steady-clock ticks
  std::atomic<Phase> phase_{Phase::kRead};
  std::atomic<bool> expired_{false};
};

// The status that refuses a request whose framing failed with `ec`.
int FramingFailure(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return kHeaderTooLarge;
  return kBadRequest;
}

// Reads more of the request into `buffer`, never beyond its fixed capacity.
asio::awaitable<boost::system::error_code> ReadMore(tcp::socket& socket, beast::flat_buffer& buffer,
                                                    size_t want) {
  const size_t room = buffer.max_size() - buffer.size();
  if (room == 0) co_return http::error::buffer_overflow;
  const auto [ec, n] =
      co_await socket.async_read_some(buffer.prepare(std::min(room, want)), kNoThrow);
  if (!ec && n == 0) co_return asio::error::eof;
  buffer.commit(n);
  co_return ec;
}

// The body of the request being served, read from the connection as the handler asks for it.
// A body of known length is read straight into large pieces, a chunked one through the parser.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                 Watch& watch, std::chrono::milliseconds timeout, bool expects_continue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        watch_(watch),
        timeout_(timeout),
        expects_continue_(expects_continue),
        chunked_(parser.chunked()),
        remaining_(parser.is_done() ? 0 : parser.content_length_remaining().value_or(0)) {}

  asio::awaitable<Result<std::string_view>> Next() override {
    if (failed_) co_return Error{"the request body could not be read"};
    if (!Unfinished()) co_return std::string_view{};
    if (expects_continue_ && !sent_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      sent_continue_ = true;
      watch_.Arm(timeout_, Watch::Phase::kWrite);
      const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kNoThrow);
      watch_.Disarm();
      if (ec) co_return fail(ec);
    }
    if (!piece_) {
      // Sized to the body, so a small request does not pay for a large buffer; not zeroed.
      piece_size_ = chunked_ ? kChunkedPiece : std::min<uint64_t>(remaining_, kBodyPiece);
      piece_ = std::make_unique_for_overwrite<char[]>(piece_size_);
    }
    // Two statements, not one conditional expression: GCC 12 mishandles the temporaries of a
    // co_await on either side of "?:".
    std::optional<Result<std::string_view>> piece;
    if (chunked_) {
      piece.emplace(co_await nextChunked());
    } else {
      piece.emplace(co_await nextOfLength());
    }
    if (*piece) received_ += (*piece)->size();
    co_return std::move(*piece);
  }

  // Body bytes handed to the request so far.
  uint64_t Received() const { return received_; }

  std::optional<uint64_t> Length() const override {
    if (chunked_) return std::nullopt;
    return parser_.content_length().value_or(0);
  }

  // Whether the handler left part of the body unread; the connection must then drain or close.
  bool Unfinished() const { return chunked_ ? !parser_.is_done() : remaining_ > 0; }
  // Bytes of the body still unread, when the length is known.
  std::optional<uint64_t> Remaining() const {
    return chunked_ ? std::nullopt : std::optional<uint64_t>(remaining_);
  }
  bool Failed() const { return failed_; }
  // The status a failure of the body's framing calls for (0 when the client went away).
  int FailureStatus() const { return failure_status_; }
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
      watch_.Arm(timeout_, Watch::Phase::kRead);
      const auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(piece_.get(), want), kNoThrow);
      watch_.Disarm();
      if (ec) co_return fail(ec);
      got = n;
    }
    remaining_ -= got;
    co_return std::string_view(piece_.get(), got);
  }

  asio::awaitable<Result<std::string_view>> nextChunked() {
    while (!parser_.is_done()) {
      if (buffer_.size() > 0) {
        parser_.get().body().data = piece_.get();
        parser_.get().body().size = piece_size_;
        boost::system::error_code ec;
        const size_t used = PutSome(parser_, buffer_, ec);
        if (ec == http::error::need_buffer) ec = {};
        const size_t got = piece_size_ - parser_.get().body().size;
        if (ec && ec != http::error::need_more) co_return fail(ec);
        if (got > 0) co_return std::string_view(piece_.get(), got);
        if (!ec && used > 0) continue;
      }
      // A chunk-size line, its extensions and the trailers must fit in the fixed buffer.
      watch_.Arm(timeout_, Watch::Phase::kRead);
      const boost::system::error_code ec = co_await ReadMore(socket_, buffer_, kChunkedPiece);
      watch_.Disarm();
      if (ec) co_return fail(ec);
    }
    co_return std::string_view{};
  }

  Error fail(const boost::system::error_code& ec) {
    failed_ = true;
    if (watch_.Expired()) {
      failure_status_ = kRequestTimeout;
    } else if (ec == http::error::buffer_overflow) {
      failure_status_ = kBadRequest;  // a chunk-size line or its extensions that never end
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      failure_status_ = FramingFailure(ec);
    }
    return Error{ec.message()};
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  Watch& watch_;
  const std::chrono::milliseconds timeout_;
  const bool expects_continue_;
  const bool chunked_;
  uint64_t remaining_;  // of a body of known length
  bool sent_continue_ = false;
  bool failed_ = false;
  uint64_t received_ = 0;
  int failure_status_ = 0;
  std::unique_ptr<char[]> piece_;  // the buffer that pieces are read into
  size_t piece_size_ = 0;
};

// Sends `text` without waiting, as far as the socket takes it, and closes: for connections that
// are refused as they are accepted, which must not cost a coroutine.
void RefuseAtOnce(int fd, int status) {
  const std::string answer = CannedAnswer(status);
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

struct Server::Impl {
  Impl(const Router& router, ServerOptions options)
      : router(router),
        options(std::move(options)),
        budget(this->options.body_memory),
        limits(LimitsWithBudget(this->options, budget)),
        connections(this->options.max_connections, this->options.max_connections_per_address,
                    this->options.shared_peer),
        work(static_cast<size_t>(this->options.work_threads)),
        ios(MakeContexts(this->options.io_threads)),
        acceptor(*ios.front()),
        reserve_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

  // One context per I/O thread, each run by its thread alone: a connection stays on the context
  // that accepted it, so its completions need no locking or waking of other threads.
  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int i = 0; i < std::max(count, 1); ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    return contexts;
  }

  static BodyLimits LimitsWithBudget(const ServerOptions& options, MemoryBudget& budget) {
    BodyLimits limits = options.limits;
    limits.budget = &budget;
    limits.budget_patience = options.timeouts.body;
    return limits;
  }

  asio::awaitable<void> Accept();
  void shedOneConnection();
  asio::awaitable<void> Session(tcp::socket socket, asio::ip::address peer);
  asio::awaitable<void> Serve(tcp::socket& socket, const asio::ip::address& peer, Watch& watch,
                              std::atomic<bool>& busy);
  asio::awaitable<void> Watchdog(int fd, Watch& watch);
  asio::awaitable<int> ReadHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                RequestParser& parser, Watch& watch);
  asio::awaitable<void> Refuse(tcp::socket& socket, beast::flat_buffer& buffer, Watch& watch,
                               int status);
  asio::awaitable<Reply> RunChain(Request& request, size_t layer);
  asio::awaitable<Reply> Route(Request& request);
  asio::awaitable<bool> Write(tcp::socket& socket, Watch& watch, Reply& reply,
                              const Request* request, unsigned version, bool keep_alive);
  asio::awaitable<bool> WriteAll(tcp::socket& socket, Watch& watch, std::string_view bytes);
  asio::awaitable<void> Linger(tcp::socket& socket, beast::flat_buffer& buffer);
  // Marks a connection as serving a request (`busy` is its mark in live_sockets); false when the
  // server winds down, and the idle connection must then end. Without the lock: the mark is
  // set before winding_down is read, and Drain sets winding_down before it reads the marks, so
  // one of the two always sees the other.
  bool enterRequest(std::atomic<bool>& busy);
  // Marks it idle again; false when the server winds down, and the connection must then end.
  bool leaveRequest(std::atomic<bool>& busy);
  void closeListener();  // with live_mu held

  enum class Phase { kServing, kDraining, kStopping };

  const Router& router;
  const ServerOptions options;
  MemoryBudget budget;
  const BodyLimits limits;  // options.limits with the budget
  ConnectionTable connections;
  std::vector<Middleware> layers;
  asio::thread_pool work;
  std::vector<std::unique_ptr<asio::io_context>> ios;  // ios[0] also runs the acceptor
  tcp::acceptor acceptor;
  // Held back so that at the descriptor limit a connection can still be accepted and refused.
  UniqueFd reserve_fd;      // used by Accept only
  size_t next_context = 0;  // where the next connection goes; used by Accept only
  std::mutex live_mu;
  // socket -> whether it serves a request (owned by its session); guarded by live_mu
  std::unordered_map<int, const std::atomic<bool>*> live_sockets;
  Phase phase = Phase::kServing;          // guarded by live_mu
  int listen_fd = -1;                     // set by Listen; guarded by live_mu
  bool listener_closed = false;           // guarded by live_mu
  std::atomic<bool> winding_down{false};  // phase != kServing, for reads without the lock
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
  std::lock_guard lock(impl_->live_mu);
  impl_->listen_fd = acceptor.native_handle();
  return {};
}

Result<void> Server::Listen(const boost::asio::ip::address& address, uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  std::lock_guard lock(impl_->live_mu);
  impl_->listen_fd = acceptor.native_handle();
  return {};
}

size_t Server::OpenConnections() const { return impl_->connections.total(); }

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
  asio::co_spawn(*impl.ios.front(), impl.Accept(), [&](const std::exception_ptr& e) {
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
  return {};
}

size_t Server::Drain() {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.live_mu);
  impl.closeListener();
  if (impl.phase == Impl::Phase::kServing) impl.phase = Impl::Phase::kDraining;
  impl.winding_down.store(true);  // before the marks are read: see enterRequest
  size_t busy = 0;
  for (const auto& [fd, in_request] : impl.live_sockets) {
    if (in_request->load()) {
      ++busy;
    } else if (impl.phase == Impl::Phase::kDraining) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  return busy;
}

size_t Server::Stop() {
  // Ends every connection from the operating system's side, which makes their pending reads and
  // writes fail, so sessions and handlers finish on their own and Serve returns once nothing is
  // left: no coroutine is ever destroyed while another context still refers to it.
  Impl& impl = *impl_;
  std::lock_guard lock(impl.live_mu);
  impl.closeListener();
  impl.phase = Impl::Phase::kStopping;
  impl.winding_down.store(true);  // before the marks are read: see enterRequest
  for (const auto& [fd, in_request] : impl.live_sockets) ::shutdown(fd, SHUT_RDWR);
  return impl.live_sockets.size();
}

void Server::Impl::closeListener() {
  if (listener_closed) return;
  listener_closed = true;
  // Shutting the listening socket down refuses connections from this moment on, whichever thread
  // asks; the socket itself is closed by the thread that accepts on it. Until the close, the
  // descriptor cannot have been reused, so the shutdown reaches the right socket.
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  asio::post(*ios.front(), [this] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
}

bool Server::Impl::enterRequest(std::atomic<bool>& busy) {
  busy.store(true);
  if (!winding_down.load()) return true;
  busy.store(false);
  return false;
}

bool Server::Impl::leaveRequest(std::atomic<bool>& busy) {
  busy.store(false);
  return !winding_down.load();
}

asio::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    asio::io_context& io = *ios[next_context];
    auto [ec, socket] = co_await acceptor.async_accept(io, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open() ||
          winding_down.load(std::memory_order_relaxed)) {
        co_return;
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        shedOneConnection();
        continue;
      }
      // A client that vanished before accept, or a shortage of memory: not fatal.
      asio::steady_timer pause(*ios.front(), std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    boost::system::error_code endpoint_error;
    asio::ip::address peer = socket.remote_endpoint(endpoint_error).address();
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
      peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    }
    const ConnectionTable::Admission admission = connections.Admit(peer);
    if (admission != ConnectionTable::Admission::kAdmitted) {
      RefuseAtOnce(socket.native_handle(), kUnavailable);
      continue;  // the socket closes here
    }
    next_context = (next_context + 1) % ios.size();
    asio::co_spawn(io, Session(std::move(socket), peer), [](const std::exception_ptr& e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        log::Info(std::string("connection ended by an unexpected failure: ") + error.what());
      } catch (...) {
        log::Info("connection ended by an unexpected failure");
      }
    });
  }
}

void Server::Impl::shedOneConnection() {
  // Out of descriptors: give back the reserved one, take the waiting connection with it and
  // refuse it at once, so that the client hears an answer instead of waiting in the backlog.
  reserve_fd.reset();
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    RefuseAtOnce(fd, kUnavailable);
    ::close(fd);
  }
  reserve_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

asio::awaitable<void> Server::Impl::Session(tcp::socket socket, asio::ip::address peer) {
  // Keeps the socket known to Drain and Stop, and counted, for the session's life.
  struct Registration {
    Impl& impl;
    const int fd;
    const asio::ip::address peer;
    std::atomic<bool> busy{false};
    Registration(Impl& owner, int handle, asio::ip::address address)
        : impl(owner), fd(handle), peer(std::move(address)) {
      std::lock_guard lock(impl.live_mu);
      impl.live_sockets.emplace(fd, &busy);
      // Accepted just before the listener closed: idle, so it ends as the others did.
      if (impl.phase != Phase::kServing) ::shutdown(fd, SHUT_RDWR);
    }
    ~Registration() {
      {
        std::lock_guard lock(impl.live_mu);
        impl.live_sockets.erase(fd);
      }
      impl.connections.Release(peer);
    }
  } registration(*this, socket.native_handle(), peer);
  Watch watch;
  // The watchdog runs until the session ends; the socket stays open until both have finished, so
  // the watchdog never shuts down a descriptor that another connection has taken over.
  co_await (Serve(socket, peer, watch, registration.busy) ||
            Watchdog(socket.native_handle(), watch));
}

asio::awaitable<void> Server::Impl::Watchdog(int fd, Watch& watch) {
  const auto shortest = std::min({options.timeouts.header, options.timeouts.body,
                                  options.timeouts.send, options.timeouts.keep_alive});
  // Looks at least four times per shortest timeout: a deadline armed from another thread while
  // the watchdog sleeps is seen late by at most that much.
  const Clock::duration granularity =
      std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(10));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(watch.Check(fd, granularity));
    const auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
  }
}

asio::awaitable<int> Server::Impl::ReadHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                            RequestParser& parser, Watch& watch) {
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      PutSome(parser, buffer, ec);
      if (parser.is_header_done()) co_return kFramingOk;
      if (ec && ec != http::error::need_more) co_return FramingFailure(ec);
    }
    const boost::system::error_code ec = co_await ReadMore(socket, buffer, kReadAhead);
    if (ec == http::error::buffer_overflow) co_return kHeaderTooLarge;
    if (watch.Expired()) co_return kRequestTimeout;
    if (ec) co_return kClientGone;
  }
}

asio::awaitable<void> Server::Impl::Serve(tcp::socket& socket, const asio::ip::address& peer,
                                          Watch& watch, std::atomic<bool>& busy) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string peer_text = peer.is_unspecified() ? std::string() : peer.to_string();
  beast::flat_buffer buffer(options.head.read_buffer);

  for (bool first = true;; first = false) {
    // Idle until the next request's first byte, which a graceful stop does not wait for. The
    // keep-alive timeout holds between requests; before the first one, the head's timeout
    // already runs.
    bool head_armed = false;
    if (buffer.size() == 0) {
      head_armed = first;
      watch.Arm(first ? options.timeouts.header : options.timeouts.keep_alive, Watch::Phase::kRead);
      // A connection that holds no buffer yet waits without one. Once it has one, reading into it
      // costs no memory, and saves re-arming the socket's readiness (a system call) per request.
      const boost::system::error_code idle_error =
          buffer.capacity() == 0
              ? std::get<0>(co_await socket.async_wait(tcp::socket::wait_read, kNoThrow))
              : co_await ReadMore(socket, buffer, kReadAhead);
      if (idle_error || (!first && watch.Expired())) co_return;
    }
    if (!enterRequest(busy)) co_return;
    RequestParser parser;
    ConfigureParser(parser, options.head);
    if (!head_armed) watch.Arm(options.timeouts.header, Watch::Phase::kRead);
    int framing = co_await ReadHead(socket, buffer, parser, watch);
    watch.Disarm();
    if (framing == kClientGone) co_return;
    if (framing == kFramingOk) framing = CheckHead(parser.get(), options.head);
    auto& head = parser.get();
    const unsigned version = head.version();
    if (framing == kFramingOk && version != 10 && version != 11) framing = kBadRequest;
    if (framing != kFramingOk) {
      co_await Refuse(socket, buffer, watch, framing);
      co_return;
    }
    const auto started = Clock::now();
    const std::string method(head.method_string());
    const std::string target(head.target());

    std::optional<std::pair<std::string, std::string>> split = SplitTarget(target);
    Reply reply;
    bool keep_alive = head.keep_alive();
    const bool expects_continue =
        version >= 11 && beast::iequals(head[http::field::expect], "100-continue");
    ConnectionBody body(socket, buffer, parser, watch, options.timeouts.body, expects_continue);
    std::optional<Request> request;
    if (!split) {
      reply = Envelope(kBadRequest, FramingMessage(kBadRequest));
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
      request.emplace(std::move(request_head), body, limits);
      reply = co_await RunChain(*request, 0);
    }

    if (body.Failed()) {
      keep_alive = false;
      // A body that broke its framing or stopped arriving is answered for what it was.
      if (body.FailureStatus() != 0) {
        reply = Envelope(body.FailureStatus(), FramingMessage(body.FailureStatus()));
      }
    }
    if (body.Unfinished()) {
      const std::optional<uint64_t> remaining = body.Remaining();
      if (body.WithheldBody() || (remaining && *remaining > kDrainLimit)) keep_alive = false;
    }
    if (winding_down.load(std::memory_order_relaxed)) keep_alive = false;
    const bool written =
        co_await Write(socket, watch, reply, request ? &*request : nullptr, version, keep_alive);
    const uint64_t sent =
        reply.file ? static_cast<uint64_t>(reply.file->length) : reply.body.size();
    reply.file.reset();  // the downloaded file closes as soon as it is sent
    if (options.on_request) {
      options.on_request({.method = method,
                          .path = request ? request->path() : std::string_view(),
                          .status = reply.status,
                          .elapsed = Clock::now() - started,
                          .received = body.Received(),
                          .sent = written ? sent : 0});
    }
    if (options.log_requests) {
      const std::string client =
          request && options.client_address ? options.client_address(*request) : peer_text;
      const Clock::duration elapsed = Clock::now() - started;
      log::Request(
          {.status = reply.status,
           .latency = FormatElapsed(elapsed),
           .latency_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(),
           .client = client,
           .method = method,
           .path = log::MaskSecrets(target)});
    }
    request.reset();  // gives the body's memory back before the next request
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
    if (!keep_alive || !leaveRequest(busy)) {
      co_await Linger(socket, buffer);
      co_return;
    }
    if (buffer.capacity() > kIdleBufferLimit && buffer.size() == 0) buffer.shrink_to_fit();
  }
}

asio::awaitable<void> Server::Impl::Refuse(tcp::socket& socket, beast::flat_buffer& buffer,
                                           Watch& watch, int status) {
  co_await WriteAll(socket, watch, CannedAnswer(status));
  co_await Linger(socket, buffer);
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
      // The decoded path goes back out escaped, so nothing the client wrote can end the header.
      std::string location = CleanForwardedPrefix(request.Header("X-Forwarded-Prefix"));
      location += EscapeForLocation(lookup.redirect_path, /*keep_escapes=*/false);
      const std::string_view target = request.target();
      if (const size_t question = target.find('?'); question != std::string_view::npos) {
        location += EscapeForLocation(target.substr(question), /*keep_escapes=*/true);
      }
      if (location.size() > kMaxHeaderValue) {
        co_return Envelope(kUriTooLong, FramingMessage(kUriTooLong));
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

asio::awaitable<bool> Server::Impl::Write(tcp::socket& socket, Watch& watch, Reply& reply,
                                          const Request* request, unsigned version,
                                          bool keep_alive) {
  static const HeaderList kNoHeaders;
  const bool bodiless = !reply.file && IsBodilessStatus(reply.status);
  if (bodiless) reply.body.clear();
  const std::optional<uint64_t> length = reply.file ? static_cast<uint64_t>(reply.file->length)
                                         : bodiless ? std::nullopt
                                                    : std::optional<uint64_t>(reply.body.size());
  const std::string head =
      ResponseHead(reply.status, version, request ? request->reply_headers() : kNoHeaders,
                   reply.headers, keep_alive, length);
  // A file goes out in full segments, its head with its first bytes: hold partial segments back
  // until the whole answer is handed over.
  const bool corked = reply.file && SetCork(socket, true);
  // Piece by piece, so that a slow reader is cut off only when it stops reading.
  const std::array<asio::const_buffer, 2> whole = {
      asio::buffer(head), asio::buffer(reply.file ? std::string_view() : reply.body)};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> unsent(whole);
  while (asio::buffer_size(unsent) > 0) {
    watch.Arm(options.timeouts.send, Watch::Phase::kWrite);
    const auto [ec, n] = co_await socket.async_write_some(unsent, kNoThrow);
    watch.Disarm();
    if (ec) co_return false;
    unsent.consume(n);
  }
  if (!reply.file) co_return true;

  FileBody& file = *reply.file;
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  off_t offset = file.offset;
  int64_t left = file.length;
  watch.Arm(options.timeouts.send, Watch::Phase::kWrite);
  while (left > 0) {
    const ssize_t sent = ::sendfile(socket.native_handle(), file.fd.get(), &offset,
                                    static_cast<size_t>(std::min<int64_t>(left, kSendfilePiece)));
    if (sent > 0) {
      left -= sent;
      watch.Arm(options.timeouts.send, Watch::Phase::kWrite);
      // Let the other connections of this thread have their turn between pieces.
      if (left > 0) co_await asio::post(socket.get_executor(), asio::use_awaitable);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
      if (wait_error) break;
      continue;
    }
    break;  // the client went away, stopped reading, or the file shrank under us
  }
  watch.Disarm();
  if (corked) SetCork(socket, false);
  co_return left == 0;
}

asio::awaitable<bool> Server::Impl::WriteAll(tcp::socket& socket, Watch& watch,
                                             std::string_view bytes) {
  watch.Arm(options.timeouts.send, Watch::Phase::kWrite);
  const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  watch.Disarm();
  co_return !ec;
}

asio::awaitable<void> Server::Impl::Linger(tcp::socket& socket, beast::flat_buffer& buffer) {
  // Closing with unread input makes the kernel reset the connection, which can destroy the answer
  // before the client reads it; so stop sending, then read and drop input for a moment. The
  // socket itself closes when the session ends.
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
}

}  // namespace stashly
