#include "tools/http/server.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tools/http/http2.h"
#include "tools/http/mime.h"
#include "tools/http/status.h"
#include "tools/http/tls.h"
#include "tools/strings/strings.h"

// GCC 12 pairs the coroutine frames' sized operator delete with the wrong operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kd::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// With this token a co_await yields the error code as the first element of a tuple instead of
// throwing, so Accept and Serve can tell an ordinary end of a connection from a failure.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Blocking reads and writes on a connection's socket, bounded by a deadline: the handler's
// thread reads the body and streams the answer with them while the connection's coroutine waits
// for the handler. Satisfies Beast's synchronous stream requirements. Under a TLS stream it is
// the next layer: its synchronous calls carry the deadline, its asynchronous ones are the
// socket's own (the coroutine's handshake and head reads).
class DeadlineSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit DeadlineSocket(tcp::socket& socket, Clock::time_point deadline = {})
      : socket_(&socket), deadline_(deadline) {}

  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

  // Fills only the first buffer that is not empty, since a stream read may return fewer bytes than
  // asked for. With no room in the whole sequence it reports 0 bytes and no error, without
  // touching the socket.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return Receive(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) return Send(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  int fd() const { return socket_->native_handle(); }

  size_t Receive(void* data, size_t size, error_code& ec) {
    while (true) {
      ssize_t n = ::recv(fd(), data, size, MSG_DONTWAIT);
      if (n > 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  size_t Send(const void* data, size_t size, error_code& ec) {
    while (true) {
      ssize_t n = ::send(fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLOUT, ec)) return 0;
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  bool Wait(short events, error_code& ec) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd p{fd(), events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket* socket_;
  Clock::time_point deadline_;
};

using TLSStream = asio::ssl::stream<DeadlineSocket>;

// How long the connection of a client that broke the HTTP/2 protocol or its limits is held,
// unread, after its GOAWAY.
constexpr std::chrono::milliseconds kFloodHoldTime{2000};

// The longest wait to hand the client a close_notify on the way out.
constexpr std::chrono::milliseconds kCloseNotifyTimeout{1000};

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

// ---- connection

// One client connection. Its coroutine alone does Asio operations on the socket; other threads
// (the deadline sweeper, Shutdown) only ever shut the descriptor down, which makes the pending
// operation fail: no strand and no timer per operation is needed for that.
class ConnectionStream;

struct Connection {
  // kHTTP2: the connection's session ends itself on shutdown (GOAWAY, then its streams finish).
  enum State : int { kIdle, kActive, kClosing, kStreaming, kHTTP2 };

  Connection(tcp::socket s, std::string remote, TLSServerContext* tls_context)
      : socket(std::move(s)), remote_addr(std::move(remote)) {
    if (tls_context != nullptr) {
      tls = std::make_unique<TLSStream>(DeadlineSocket(socket), tls_context->Context());
    }
  }

  int fd() { return socket.native_handle(); }

  // Runs op with the stream the coroutine reads and writes asynchronously: the TLS stream on a
  // TLS connection, else the socket itself.
  template <class Op>
  auto Async(Op&& op) {
    return tls ? op(*tls) : op(socket);
  }

  // Runs op with a stream for blocking reads and writes that give up at the deadline. The calls
  // on a TLS stream are serialised: the engine is not safe for concurrent use.
  template <class Op>
  auto Sync(Clock::time_point deadline, Op&& op) {
    if (!tls) {
      DeadlineSocket stream(socket, deadline);
      return op(stream);
    }
    std::lock_guard lock(tls_mu);
    tls->next_layer().SetDeadline(deadline);
    return op(*tls);
  }

  // The moment the coroutine's pending read or write is given up; 0: none pending.
  void SetDeadline(std::chrono::milliseconds timeout) {
    deadline.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ClearDeadline() { deadline.store(0, std::memory_order_relaxed); }
  bool Expired(Clock::time_point now) const {
    auto d = deadline.load(std::memory_order_relaxed);
    return d != 0 && d < now.time_since_epoch().count();
  }

  tcp::socket socket;
  std::unique_ptr<TLSStream> tls;  // over socket; null on a plain connection
  std::mutex tls_mu;               // serialises Sync on tls
  const std::string remote_addr;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  std::atomic<Clock::rep> deadline{0};
  std::atomic<int> state{kIdle};  // kIdle while waiting for the next request
  // Set when the handler took the answer over as a stream: the coroutine writes it after the
  // handler returned, and the connection ends with it.
  std::shared_ptr<ConnectionStream> stream;
};

// The stream of an answer taken over (see event_stream.h). Pushers append to the queue and wake
// the connection's coroutine through a one-slot channel; the coroutine takes the whole queue at
// once and writes it as one piece of the body.
class ConnectionStream final : public EventStream {
 public:
  using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

  // fd: the connection's socket, cut when the queue overflows (the coroutine may be stuck in a
  // write to a client that reads nothing).
  ConnectionStream(const asio::any_io_executor& executor, int fd, Limits limits, bool chunked)
      : limits_(limits),
        chunked_(chunked),
        fd_(fd),
        wake_(std::make_unique<WakeChannel>(executor, 1)) {}

  bool Push(std::string data) override {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    if (queue_.size() + 1 > limits_.max_queued_messages ||
        queued_bytes_ + data.size() > limits_.max_queued_bytes) {
      overflow_ = true;
      // Still the connection's: the descriptor is closed only after End.
      ::shutdown(fd_, SHUT_RDWR);
      WakeLocked();
      return false;
    }
    queued_bytes_ += data.size();
    queue_.push_back(std::move(data));
    last_push_ = Clock::now();
    WakeLocked();
    return true;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closing_ = true;
    WakeLocked();
  }

  bool Ended() const override {
    std::lock_guard lock(mu_);
    return ended_;
  }

  void SetIdleTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mu_);
    idle_timeout_ = timeout;
    WakeLocked();
  }

  void OnEnd(std::function<void(EndReason)> fn) override {
    std::lock_guard lock(mu_);
    on_end_ = std::move(fn);
  }

  // ---- the connection's side

  struct Taken {
    std::string body;  // the queued data, framed
    bool overflow = false;
    bool closing = false;
    Clock::time_point idle_deadline = Clock::time_point::max();
  };

  Taken Take() {
    std::lock_guard lock(mu_);
    Taken t;
    t.overflow = overflow_;
    t.closing = closing_;
    if (idle_timeout_.count() > 0) t.idle_deadline = last_push_ + idle_timeout_;
    size_t size = 0;
    for (const auto& d : queue_) size += d.size();
    if (size > 0) {
      if (chunked_) t.body += fmt::format("{:x}\r\n", size);
      t.body.reserve(t.body.size() + size + 2);
      for (const auto& d : queue_) t.body += d;
      if (chunked_) t.body += "\r\n";
    }
    queue_.clear();
    queued_bytes_ = 0;
    return t;
  }

  // The end of the body (after a Close).
  std::string_view Trailer() const { return chunked_ ? "0\r\n\r\n" : ""; }
  WakeChannel& wake() { return *wake_; }
  const Limits& limits() const { return limits_; }

  // Marks the stream ended and runs the end function. Called by the connection's coroutine,
  // which owns the channel: it is closed here, while the server still runs.
  void End(EndReason reason) {
    std::function<void(EndReason)> fn;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      queue_.clear();
      wake_->close();
      fn = std::move(on_end_);
    }
    if (fn) fn(overflow_ ? EndReason::kOverflow : reason);
  }

 private:
  void WakeLocked() {
    if (!ended_) (void)wake_->try_send(error_code{});
  }

  const Limits limits_;
  const bool chunked_;
  const int fd_;
  mutable std::mutex mu_;  // guards everything below
  std::unique_ptr<WakeChannel> wake_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  Clock::time_point last_push_ = Clock::now();
  std::chrono::milliseconds idle_timeout_{0};
  bool overflow_ = false;
  bool closing_ = false;
  bool ended_ = false;
  std::function<void(EndReason)> on_end_;
};

namespace {

// The body of the request being served, read from the connection on demand.
class ConnectionBody final : public Body {
 public:
  // Each read may wait up to timeout for data: an upload that keeps moving is never cut (the body
  // limit bounds it), one that stalls is.
  ConnectionBody(Connection& c, Clock::duration timeout, bool expect_continue)
      : c_(c), timeout_(timeout), expect_continue_(expect_continue) {}

  Result<size_t> Read(char* out, size_t size) override {
    auto& parser = *c_.parser;
    if (size == 0) return 0;
    while (!parser.is_done()) {
      error_code ec;
      size_t got = 0;
      const bool sent = c_.Sync(Clock::now() + timeout_, [&](auto& stream) {
        if (expect_continue_ && !continue_sent_) {
          continue_sent_ = true;
          constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          asio::write(stream, asio::buffer(kContinue), ec);
          if (ec) return false;
        }
        auto& body = parser.get().body();
        body.data = out;
        body.size = size;
        body.more = true;
        bhttp::read_some(stream, c_.buffer, parser, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        got = size - body.size;
        body.data = nullptr;
        body.size = 0;
        return true;
      });
      if (!sent) return Failf("http: write: {}", ec.message());
      if (ec) {
        failed_ = true;
        return Fail(fmt::format("http: reading the request body: {}", ec.message()));
      }
      if (got > 0) return got;
    }
    return 0;
  }

  bool Failed() const { return failed_; }
  // A client waiting for "100 Continue" that never got it has sent no body.
  bool BodyWithheld() const { return expect_continue_ && !continue_sent_; }

 private:
  Connection& c_;
  const Clock::duration timeout_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

// The answer to the request being served. Small answers are kept and sent whole by the
// connection's coroutine; a flush or a large body sends the head at once and streams the rest
// from the writing thread.
class ConnectionWriter final : public ResponseWriter {
 public:
  // Each write may wait up to timeout for the client to take data: a stream of events or a long
  // download that keeps moving is never cut, a client that stops reading is.
  ConnectionWriter(Connection& c, const Request& request, bool keep_alive, size_t buffer_limit,
                   Clock::duration timeout)
      : c_(c),
        head_request_(request.method == "HEAD"),
        http10_(request.version == 10),
        keep_alive_(keep_alive),
        buffer_limit_(buffer_limit),
        timeout_(timeout) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(status);
  }

  // Collects the body until it exceeds the limit, then streams for the rest of the answer. With a
  // limit of 65536, a body of exactly 65536 bytes is still kept; one more byte sends the head and
  // everything collected so far. For HEAD the bytes are only counted.
  Result<> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(200);
    if (StatusHasNoBody(status_))
      return Fail("http: request method or response status code does not allow body");
    written_bytes_ += data.size();
    if (head_request_) return {};
    if (!streaming_) {
      body_.append(data);
      if (body_.size() <= buffer_limit_) return {};
      return StartStreaming();
    }
    return SendChunk(data);
  }

  Result<> Flush() override {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(200);
    if (streaming_) return {};
    return StartStreaming();
  }

  // What is left to send once the handler returned: the whole answer, or the end of a stream.
  std::string Finish() {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(200);
    if (streaming_) {
      finished_ = true;
      return chunked_ ? std::string("0\r\n\r\n") : std::string();
    }
    std::string out = Head(/*streaming=*/false);
    if (!head_request_) out += body_;
    finished_ = true;
    return out;
  }

  std::shared_ptr<EventStream> TakeOver(const EventStream::Limits& limits) override {
    std::lock_guard lock(mu_);
    WriteHeaderLocked(200);
    if (head_request_ || StatusHasNoBody(status_) || broken_ || c_.stream) return nullptr;
    if (!streaming_ && !StartStreaming()) return nullptr;
    keep_alive_ = false;  // the stream is the last answer of the connection
    finished_ = true;
    c_.stream =
        std::make_shared<ConnectionStream>(c_.socket.get_executor(), c_.fd(), limits, chunked_);
    return c_.stream;
  }

  // Whether the connection can carry another request after this answer.
  bool KeepAlive() const { return keep_alive_ && !broken_; }
  void ForceClose() { keep_alive_ = false; }
  bool HeaderWritten() const { return wrote_header_; }

 private:
  // The caller holds mu_, which is not recursive, so Write, Flush and Finish cannot go through
  // WriteHeader. The first status wins and later calls change nothing. A status that does not have
  // three digits becomes 500.
  void WriteHeaderLocked(int status) {
    if (wrote_header_) return;
    if (status < 100 || status > 999) status = 500;
    wrote_header_ = true;
    status_ = status;
  }

  // Head must run first: it chooses chunked_, which AppendFramed reads, and it looks at body_ to
  // guess a type, so body_ is cleared only afterwards. Both callers check streaming_ before, so
  // this happens once per answer.
  Result<> StartStreaming() {
    streaming_ = true;
    std::string out = Head(/*streaming=*/true);
    if (!head_request_ && !body_.empty()) AppendFramed(out, body_);
    body_.clear();
    body_.shrink_to_fit();
    return Send(out);
  }

  Result<> SendChunk(std::string_view data) {
    // A chunk of size 0 marks the end of a chunked body, so an empty write must send nothing.
    if (data.empty()) return {};
    std::string out;
    AppendFramed(out, data);
    return Send(out);
  }

  // In chunked framing the size goes first, in hex: 26 bytes are sent as "1a", CRLF, the data and
  // CRLF.
  void AppendFramed(std::string& out, std::string_view data) {
    if (!chunked_) {
      out.append(data);
      return;
    }
    out += fmt::format("{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
  }

  Result<> Send(std::string_view data) {
    if (broken_) return Fail("http: connection broken");
    error_code ec;
    c_.Sync(Clock::now() + timeout_,
            [&](auto& stream) { asio::write(stream, asio::buffer(data), ec); });
    if (!ec) return {};
    broken_ = true;
    return Failf("http: write: {}", ec.message());
  }

  // The status line and header fields; decides how the body is framed.
  std::string Head(bool streaming) {
    const bool no_body = StatusHasNoBody(status_);
    if (!no_body && !header_.Has("Content-Type") && !body_.empty()) {
      header_.Set("Content-Type", DetectContentType(std::string_view(body_).substr(0, 512)));
    }
    // A Content-Length set by the handler is taken as it stands. Without one, a stream needs
    // another way to mark its end, while a whole answer has its length filled in: a HEAD answer
    // after 120 written bytes says 120 although body_ is empty.
    if (streaming) {
      if (!no_body && !header_.Has("Content-Length")) {
        if (http10_) {
          keep_alive_ = false;  // the end of the body is the end of the connection
        } else {
          chunked_ = true;
          header_.Set("Transfer-Encoding", "chunked");
        }
      }
    } else if (!no_body && !header_.Has("Content-Length") && !header_.Has("Transfer-Encoding")) {
      header_.Set("Content-Length", std::to_string(head_request_ ? written_bytes_ : body_.size()));
    }
    if (no_body) {
      header_.Del("Transfer-Encoding");
      // A 304 may state the length the full answer would have had; 1xx and 204 must not carry one.
      if (status_ != 304) header_.Del("Content-Length");
    }
    if (strings::EqualFoldASCII(header_.Get("Connection"), "close")) keep_alive_ = false;

    std::string out;
    out.reserve(256);
    out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    for (const auto& field : header_.Fields()) {
      if (field.name.empty()) continue;
      out += SanitizeHeaderValue(field.name);
      out += ": ";
      out += SanitizeHeaderValue(field.value);
      out += "\r\n";
    }
    if (!header_.Has("Date")) {
      out += "Date: ";
      out += DateNow();
      out += "\r\n";
    }
    // HTTP/1.1 connections persist by default, so there only closing is announced; an HTTP/1.0
    // client must be told that the connection stays open.
    if (!keep_alive_ && !header_.Has("Connection")) {
      out += "Connection: close\r\n";
    } else if (keep_alive_ && http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  Connection& c_;
  std::mutex mu_;  // serialises writers: the handler and, for event streams, others
  Headers header_;
  const bool head_request_;
  const bool http10_;
  bool keep_alive_;
  const size_t buffer_limit_;
  const Clock::duration timeout_;
  bool wrote_header_ = false;
  int status_ = 0;
  std::string body_;
  size_t written_bytes_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace

// ---- server

int DefaultServerThreads() {
  // Handlers may block on SQLite, hence more threads than cores; but every thread waits on the
  // one scheduler queue, whose lock costs more than further threads bring beyond sixteen (on
  // 15 cores: 146k answers a second with 16 threads, 106k with 60).
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(4 * std::max(cores, 1), 8, 16);
}

// The coroutines refer to it by pointer: it outlives them, since its io_context (destroyed
// with it, after the threads ended) destroys what is still pending.
struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(o),
        ioc(Threads(o)),
        base_context(Context::WithCancel(Context::Background())) {}

  static int Threads(const ServerOptions& o) {
    return o.threads > 0 ? o.threads : DefaultServerThreads();
  }

  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<TLSServerContext> tls;  // null: plain HTTP
  };

  Result<std::string> Bind(std::string_view address, std::unique_ptr<TLSServerContext> tls);
  asio::awaitable<void> Accept(tcp::acceptor& acceptor, TLSServerContext* tls);
  asio::awaitable<void> SweepDeadlines();
  asio::awaitable<void> Session(std::shared_ptr<Connection> c);
  asio::awaitable<bool> Serve(Connection& c);
  asio::awaitable<void> Reject(Connection& c, int status);
  asio::awaitable<bool> Handshake(Connection& c);
  asio::awaitable<void> CloseNotify(Connection& c);
  asio::awaitable<void> Pump(Connection& c);
  asio::awaitable<bool> ReadPreface(Connection& c, bool& http2);
  asio::awaitable<void> ServeHTTP2(Connection& c);
  // The two halves of an HTTP/2 connection and what they share (on the connection's strand).
  struct H2Loop {
    h2::Session& session;
    ConnectionStream::WakeChannel& wake;
    bool reading = true;
    bool writing = false;   // the writer has a write in flight
    bool finished = false;  // the writer is done
    bool tick_due = false;
    std::string pending = {};  // frames to send before any other
    asio::steady_timer* ticker = nullptr;
  };
  asio::awaitable<void> H2Read(Connection& c, H2Loop& loop);
  asio::awaitable<void> H2Write(Connection& c, H2Loop& loop);
  asio::awaitable<void> H2Tick(H2Loop& loop);

  Handler handler;
  ServerOptions options;
  asio::io_context ioc;
  ContextPtr base_context;
  std::vector<Listener> listeners;
  std::vector<std::thread> threads;
  // Keeps run() from returning while nothing is pending; held from Start to Shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  std::mutex mu;  // guards connections, stopped
  std::condition_variable connections_changed;
  std::set<std::shared_ptr<Connection>> connections;
  std::atomic<bool> stopping{false};
  bool stopped = false;
};

asio::awaitable<void> Server::Impl::Accept(tcp::acceptor& acceptor, TLSServerContext* tls) {
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: let the load pass instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    // A process that replaces itself (a restore) must not hand its clients' sockets on.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    std::shared_ptr<Connection> c;
    try {
      c = std::make_shared<Connection>(std::move(socket),
                                       ignored ? std::string() : EndpointText(remote), tls);
    } catch (const std::exception&) {
      continue;  // no TLS state for this one (out of memory): it is dropped, the others go on
    }
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      connections.insert(c);
    }
    asio::co_spawn(ioc, Session(c), asio::detached);
  }
}

// Cuts the connections whose pending read or write outlived its deadline. One timer for the
// server instead of one armed and cancelled per operation.
asio::awaitable<void> Server::Impl::SweepDeadlines() {
  asio::steady_timer timer(ioc);
  while (!stopping) {
    // Deadlines are checked about four times a second, so a cut can come some 250 ms late.
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(kTuple);
    const auto now = Clock::now();
    // Taken after the wait and released before the next one, so this coroutine is not suspended
    // while holding it. It also keeps the descriptors open during the walk, since Session leaves
    // the set before closing.
    std::lock_guard lock(mu);
    for (const auto& c : connections) {
      if (c->Expired(now)) ::shutdown(c->fd(), SHUT_RDWR);
    }
  }
}

asio::awaitable<void> Server::Impl::Session(std::shared_ptr<Connection> c) {
  bool secured = false;
  bool serve = true;
  if (c->tls) {
    secured = co_await Handshake(*c);
    // A TLS-ALPN-01 challenge ends with the handshake: it carries no HTTP.
    serve = secured && !SelectedACMETLSALPN(c->tls->native_handle());
  }
  try {
    bool http2 = false;
    if (serve && c->tls) {
      const unsigned char* protocol = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(c->tls->native_handle(), &protocol, &length);
      http2 =
          std::string_view(reinterpret_cast<const char*>(protocol), length) == h2::kALPNProtocol;
    } else if (serve) {
      // HTTP/2 with prior knowledge starts with the client preface; anything else is HTTP/1.1.
      serve = co_await ReadPreface(*c, http2);
    }
    if (serve && http2) {
      co_await asio::co_spawn(asio::make_strand(ioc), ServeHTTP2(*c), asio::use_awaitable);
      serve = false;
    }
    // Not "serve && co_await": GCC 12 evaluates such an await whatever the left side is.
    if (serve) {
      while (co_await Serve(*c)) {
      }
    }
    if (c->stream) {
      // The request's state is done with; only the stream remains.
      c->parser.reset();
      c->buffer.clear();
      c->buffer.shrink_to_fit();
      co_await asio::co_spawn(asio::make_strand(ioc), Pump(*c), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // A failure of the connection itself; the client sees it closed.
  }
  if (c->stream) c->stream->End(EventStream::EndReason::kClientGone);  // unless the pump ran
  if (secured) co_await CloseNotify(*c);
  {
    // Out of the set before the descriptor is closed, so Shutdown never cuts a reused one.
    std::lock_guard lock(mu);
    connections.erase(c);
  }
  connections_changed.notify_all();
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

// Reads the first bytes of a plain connection into its buffer until they either are the HTTP/2
// client preface (http2) or cannot be; false when the client left first.
asio::awaitable<bool> Server::Impl::ReadPreface(Connection& c, bool& http2) {
  const std::string_view preface = h2::kClientPreface;
  c.SetDeadline(options.idle_timeout);
  bool open = true;
  while (true) {
    const auto data = c.buffer.data();
    const std::string_view have(static_cast<const char*>(data.data()), data.size());
    if (have.substr(0, preface.size()) != preface.substr(0, have.size())) break;
    if (have.size() >= preface.size()) {
      http2 = true;
      break;
    }
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(4096), kTuple);
    if (ec) {
      open = false;
      break;
    }
    c.buffer.commit(n);
  }
  c.ClearDeadline();
  co_return open;
}

// Serves the connection as HTTP/2 until either side ends it: one coroutine feeds the client's
// bytes to the session, one sends what the session has to send, both on the connection's strand.
asio::awaitable<void> Server::Impl::ServeHTTP2(Connection& c) {
  c.state = Connection::kHTTP2;
  auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<ConnectionStream::WakeChannel>(executor, 1);
  h2::SessionOptions o;
  o.max_header_bytes = options.max_header_bytes;
  o.read_timeout = options.read_timeout;
  o.write_timeout = options.write_timeout;
  o.idle_timeout = options.idle_timeout;
  o.response_buffer_bytes = options.response_buffer_bytes;
  h2::Session session(handler, o, base_context, c.remote_addr, c.tls != nullptr,
                      [weak = std::weak_ptr(wake)] {
                        if (auto channel = weak.lock()) channel->try_send(error_code{});
                      });
  H2Loop loop{.session = session, .wake = *wake};
  // Bytes read before the protocol was known (the preface) come first.
  if (c.buffer.size() > 0) {
    const auto data = c.buffer.data();
    loop.reading = session.Receive(static_cast<const char*>(data.data()), data.size());
    c.buffer.consume(c.buffer.size());
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (H2Read(c, loop) && H2Write(c, loop) && H2Tick(loop));
  session.Abort();
  // The handlers hold the session's streams and the server's handler: wait until they return.
  asio::steady_timer pause(executor);
  while (session.RunningHandlers() > 0) {
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<void> Server::Impl::H2Read(Connection& c, H2Loop& loop) {
  std::array<char, 16 << 10> buffer;
  int inline_reads = 0;
  while (loop.reading) {
    size_t n = 0;
    // On a plain connection, bytes already waiting are taken without the event loop (a few
    // reads in a row, then the others on this thread get their turn).
    ssize_t ready = -1;
    if (!c.tls && inline_reads < 16) {
      ready = ::recv(c.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (ready == 0) break;
    }
    if (ready > 0) {
      ++inline_reads;
      n = static_cast<size_t>(ready);
    } else {
      inline_reads = 0;
      auto [ec, read] = co_await c.Async(
          [&](auto& stream) { return stream.async_read_some(asio::buffer(buffer), kTuple); });
      if (ec) break;
      n = read;
    }
    if (!loop.session.Receive(buffer.data(), n)) break;
    // What the client's frames call for (acknowledgements, window updates) goes out at once on
    // a plain connection whose writer is idle, without a trip through the event loop: a client
    // that sends many small frames costs no thread wake-ups.
    if (!c.tls && !loop.writing && loop.pending.empty()) {
      loop.session.Output(loop.pending);
      const ssize_t sent =
          ::send(c.fd(), loop.pending.data(), loop.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) loop.pending.erase(0, static_cast<size_t>(sent));
      if (loop.pending.empty()) continue;
    }
    loop.wake.try_send(error_code{});
  }
  loop.reading = false;
  loop.wake.try_send(error_code{});
}

// Wakes the writer once a second for the session's timers, until the writer ends.
asio::awaitable<void> Server::Impl::H2Tick(H2Loop& loop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  loop.ticker = &timer;
  while (!loop.finished) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(kTuple);
    loop.tick_due = true;
    loop.wake.try_send(error_code{});
  }
  loop.ticker = nullptr;
}

asio::awaitable<void> Server::Impl::H2Write(Connection& c, H2Loop& loop) {
  std::string out;
  while (true) {
    if (stopping) loop.session.GoAway();
    if (loop.tick_due) {
      loop.tick_due = false;
      loop.session.Tick(Clock::now());
    }
    out.clear();
    out.swap(loop.pending);  // left over by the reader's own send
    loop.session.Output(out);
    if (!out.empty()) {
      loop.writing = true;
      c.SetDeadline(options.write_timeout);
      auto [ec, written] = co_await c.Async(
          [&](auto& stream) { return asio::async_write(stream, asio::buffer(out), kTuple); });
      c.ClearDeadline();
      loop.writing = false;
      if (ec) break;
      continue;
    }
    if (loop.session.Done() || !loop.reading) break;
    co_await loop.wake.async_receive(kTuple);
  }
  if (loop.session.Failed() && !stopping) {
    // A client that broke the protocol or a limit (a flood) has had its GOAWAY; its connection
    // is held a while unread before it closes, so that a flooding client cannot come straight
    // back for more.
    asio::steady_timer hold(co_await asio::this_coro::executor);
    hold.expires_after(kFloodHoldTime);
    co_await hold.async_wait(kTuple);
  }
  loop.finished = true;
  if (loop.ticker) loop.ticker->cancel();
  // The reader's pending read ends with this; a TLS connection keeps its way out for the
  // close_notify.
  loop.reading = false;
  ::shutdown(c.fd(), SHUT_RD);
}

// The TLS handshake, within the head read time; false when it failed.
asio::awaitable<bool> Server::Impl::Handshake(Connection& c) {
  c.SetDeadline(options.read_header_timeout);
  auto [ec] = co_await c.tls->async_handshake(asio::ssl::stream_base::server, kTuple);
  c.ClearDeadline();
  co_return !ec;
}

// Sends the client a close_notify, so it can tell the end of the answers from a cut. The
// client's own close_notify is not waited for: it would only hold the connection longer.
asio::awaitable<void> Server::Impl::CloseNotify(Connection& c) {
  SSL* ssl = c.tls->native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  c.SetDeadline(std::min(options.write_timeout, kCloseNotifyTimeout));
  co_await c.tls->async_shutdown(kTuple);
  c.ClearDeadline();
}

asio::awaitable<void> Server::Impl::Reject(Connection& c, int status) {
  std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\nContent-Length: {}\r\n\r\n{} {}",
      status, StatusText(status), 4 + StatusText(status).size(), status, StatusText(status));
  c.SetDeadline(std::chrono::seconds(5));
  co_await c.Async(
      [&](auto& stream) { return asio::async_write(stream, asio::buffer(answer), kTuple); });
  c.ClearDeadline();
}

// Serves one request; false when the connection is to be closed.
asio::awaitable<bool> Server::Impl::Serve(Connection& c) {
  auto& parser = c.parser.emplace();
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(boost::none);

  const bool first = c.buffer.size() == 0;
  c.SetDeadline(first ? options.idle_timeout : options.read_header_timeout);
  c.state = Connection::kIdle;
  if (stopping) co_return false;
  auto [ec, n] = co_await c.Async(
      [&](auto& stream) { return bhttp::async_read_header(stream, c.buffer, parser, kTuple); });
  c.ClearDeadline();
  int idle = Connection::kIdle;
  // Shutdown may have claimed the idle connection while its head arrived.
  if (!c.state.compare_exchange_strong(idle, Connection::kActive)) co_return false;
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await Reject(c, 431);
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await Reject(c, 400);
    }
    co_return false;
  }

  auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version() == 10 ? 10 : 11;
  std::string_view target = request.target;
  if (!target.empty() && target.front() != '/' && target != "*") {
    // The absolute form "http://host/path?query": keep the path and query.
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      co_await Reject(c, 400);
      co_return false;
    }
    size_t path_start = target.find('/', scheme + 3);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    request.raw_query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    request.header.Add(field.name_string(), field.value());
  }
  if (message.chunked()) {
    request.content_length = -1;
  } else if (auto length = parser.content_length()) {
    request.content_length = static_cast<int64_t>(*length);
  } else {
    request.content_length = 0;
  }
  request.remote_addr = c.remote_addr;
  request.tls = c.tls != nullptr;
  request.context = base_context;
  const bool expect_continue =
      strings::EqualFoldASCII(request.header.Get("Expect"), "100-continue") && !parser.is_done();
  auto body = std::make_unique<ConnectionBody>(c, options.read_timeout, expect_continue);
  ConnectionBody& body_ref = *body;
  request.body = std::move(body);

  ConnectionWriter writer(c, request, message.keep_alive() && !stopping,
                          options.response_buffer_bytes, options.write_timeout);
  try {
    handler(writer, request);
  } catch (...) {
    if (!writer.HeaderWritten()) {
      writer.Header().Clear();
      writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
      writer.WriteHeader(500);
      (void)writer.Write("Internal Server Error\n");
    }
    writer.ForceClose();
  }
  if (c.stream) co_return false;  // the rest of the answer is the stream's
  std::string tail = writer.Finish();
  if (!tail.empty() && !c.tls) {
    // Most answers fit the socket's buffer: send at once, without a trip through the event loop.
    const ssize_t sent =
        ::send(c.socket.native_handle(), tail.data(), tail.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) tail.erase(0, static_cast<size_t>(sent));
  }
  if (!tail.empty()) {
    c.SetDeadline(options.write_timeout);
    auto [write_ec, written] = co_await c.Async(
        [&](auto& stream) { return asio::async_write(stream, asio::buffer(tail), kTuple); });
    c.ClearDeadline();
    if (write_ec) co_return false;
  }
  if (!writer.KeepAlive() || body_ref.Failed() || stopping) co_return false;
  if (!parser.is_done()) {
    if (body_ref.BodyWithheld()) co_return false;
    // Skip what the handler left unread, within a bound, to keep the connection.
    char scratch[8192];
    size_t skipped = 0;
    c.SetDeadline(options.read_header_timeout);
    while (!parser.is_done()) {
      if (skipped > options.max_unread_body_skip) co_return false;
      auto& b = parser.get().body();
      b.data = scratch;
      b.size = sizeof scratch;
      auto [read_ec, read] = co_await c.Async(
          [&](auto& stream) { return bhttp::async_read_some(stream, c.buffer, parser, kTuple); });
      if (read_ec == bhttp::error::need_buffer) read_ec = {};
      if (read_ec) co_return false;
      skipped += sizeof scratch - b.size;
    }
    c.ClearDeadline();
  }
  co_return true;
}

namespace {

enum class StreamEvent { kWoken, kClientRead, kTimer };

// Waits for whichever comes first: a push (or close), bytes or the end from the client, or the
// timer.
template <class Stream>
asio::awaitable<StreamEvent> WaitForStreamEvent(Stream& stream, ConnectionStream& s,
                                                asio::steady_timer& timer, char* probe,
                                                error_code& read_ec) {
  auto [order, wake_ec, ec, n, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          s.wake().async_receive(asio::deferred),
          stream.async_read_some(asio::buffer(probe, 1), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)wake_ec;
  (void)n;
  (void)timer_ec;
  read_ec = ec;
  switch (order[0]) {
    case 0:
      co_return StreamEvent::kWoken;
    case 1:
      co_return StreamEvent::kClientRead;
    default:
      co_return StreamEvent::kTimer;
  }
}

}  // namespace

// Writes the stream taken over from the connection's last answer until it ends.
asio::awaitable<void> Server::Impl::Pump(Connection& c) {
  ConnectionStream& s = *c.stream;
  c.state = Connection::kStreaming;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  char probe[1];
  constexpr size_t kPiece = 64 << 10;
  auto reason = EventStream::EndReason::kClientGone;  // also when the server stops
  while (!stopping) {
    auto taken = s.Take();
    if (taken.overflow) break;
    if (!taken.body.empty() || taken.closing) {
      if (taken.closing) taken.body += s.Trailer();
      bool failed = false;
      // Piece by piece, so that a slow client that keeps reading is never cut.
      for (size_t at = 0; at < taken.body.size() && !failed; at += kPiece) {
        const size_t size = std::min(kPiece, taken.body.size() - at);
        c.SetDeadline(s.limits().write_timeout);
        auto [ec, written] = co_await c.Async([&](auto& stream) {
          return asio::async_write(stream, asio::buffer(taken.body.data() + at, size), kTuple);
        });
        c.ClearDeadline();
        failed = static_cast<bool>(ec);
      }
      if (failed || taken.closing) {
        reason = failed ? EventStream::EndReason::kWriteFailed : EventStream::EndReason::kClosed;
        break;
      }
      continue;
    }
    if (Clock::now() >= taken.idle_deadline) {
      reason = EventStream::EndReason::kIdle;
      break;
    }
    timer.expires_at(taken.idle_deadline);
    error_code read_ec;
    const StreamEvent event = c.tls
                                  ? co_await WaitForStreamEvent(*c.tls, s, timer, probe, read_ec)
                                  : co_await WaitForStreamEvent(c.socket, s, timer, probe, read_ec);
    // A client of a stream sends nothing more: its end (or a failure) is the stream's end.
    if (event == StreamEvent::kClientRead && read_ec) break;
  }
  s.End(reason);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

ContextPtr Server::BaseContext() const { return impl_->base_context; }

Result<std::string> Server::Listen(std::string_view address) {
  return impl_->Bind(address, nullptr);
}

Result<std::string> Server::ListenTLS(std::string_view address, TLSOptions options) {
  auto tls = TLSServerContext::Create(std::move(options));
  if (!tls) return Fail(tls.error().Wrap(fmt::format("listen tls {}", address)));
  return impl_->Bind(address, std::move(*tls));
}

Result<std::string> Server::Impl::Bind(std::string_view address,
                                       std::unique_ptr<TLSServerContext> tls) {
  std::string_view host = address;
  std::string_view port = "0";
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Failf("invalid listen address \"{}\"", address);
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() == ':') port.remove_prefix(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) host = "0.0.0.0";
  if (port.empty()) port = "0";
  try {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(std::string(host), std::string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) return Failf("listen {}: no address", address);
    tcp::endpoint endpoint = results.begin()->endpoint();
    auto acceptor = std::make_unique<tcp::acceptor>(ioc);
    acceptor->open(endpoint.protocol());
    // Closed on exec, so that a process that replaces itself can bind the address again.
    ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    std::string bound = EndpointText(acceptor->local_endpoint());
    listeners.push_back({std::move(acceptor), std::move(tls)});
    return bound;
  } catch (const boost::system::system_error& e) {
    return Failf("listen tcp {}: {}", address, e.code().message());
  }
}

void Server::Start() {
  auto& impl = *impl_;
  impl.work.emplace(impl.ioc.get_executor());
  for (auto& listener : impl.listeners) {
    asio::co_spawn(impl.ioc, impl.Accept(*listener.acceptor, listener.tls.get()), asio::detached);
  }
  asio::co_spawn(impl.ioc, impl.SweepDeadlines(), asio::detached);
  int count = Impl::Threads(impl.options);
  for (int i = 0; i < count; ++i) {
    impl.threads.emplace_back([&impl] { impl.ioc.run(); });
  }
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped) return;
    impl.stopped = true;
  }
  impl.stopping = true;
  impl.base_context->Cancel();
  for (auto& listener : impl.listeners) {
    asio::post(listener.acceptor->get_executor(), [a = listener.acceptor.get()] {
      error_code ignored;
      a->close(ignored);
    });
  }
  auto close_idle = [&impl] {
    std::lock_guard lock(impl.mu);
    for (const auto& c : impl.connections) {
      int idle = Connection::kIdle;
      int streaming = Connection::kStreaming;
      if (c->state.compare_exchange_strong(idle, Connection::kClosing) ||
          c->state.compare_exchange_strong(streaming, Connection::kClosing)) {
        // A TLS connection keeps its way out open for the close_notify.
        ::shutdown(c->fd(), c->tls ? SHUT_RD : SHUT_RDWR);
      }
    }
  };
  close_idle();
  std::unique_lock lock(impl.mu);
  const auto deadline = Clock::now() + grace;
  while (!impl.connections.empty() && Clock::now() < deadline) {
    impl.connections_changed.wait_until(
        lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    lock.unlock();
    close_idle();  // connections that finished their request since
    lock.lock();
  }
  // Whatever is left is cut off: its blocked reads and writes fail at once.
  for (const auto& c : impl.connections) ::shutdown(c->fd(), SHUT_RDWR);
  impl.connections_changed.wait_for(lock, std::chrono::seconds(2),
                                    [&] { return impl.connections.empty(); });
  lock.unlock();
  impl.work.reset();
  impl.ioc.stop();
  for (auto& t : impl.threads) {
    if (t.joinable()) t.join();
  }
  impl.threads.clear();
}

std::shared_ptr<EventStream> TakeOverStream(ResponseWriter& w, EventStream::Limits limits) {
  for (ResponseWriter* writer = &w; writer != nullptr; writer = writer->Unwrap()) {
    if (auto stream = writer->TakeOver(limits)) return stream;
  }
  return nullptr;
}

}  // namespace kd::http
