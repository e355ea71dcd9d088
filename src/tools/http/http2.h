// The HTTP/2 side of the server (RFC 9113, framing by nghttp2): one Session per connection turns
// the client's bytes into requests for the same handler as HTTP/1.1, and the handlers' answers
// into frames to send.
//
// Threads: the connection's coroutine alone calls the Session (all of nghttp2 runs there). Each
// request's handler runs on a fixed pool of handler threads, since handlers block (on SQLite, on a
// body that is still arriving) and a connection carries many requests at once; a connection has
// at most max_running_handlers of them at a time. A handler reaches its stream through the
// stream's own lock and wakes the coroutine when it has something to send.
//
// Limits: concurrent streams, the header list size, flow-control windows (a body arrives no
// faster than its handler reads it), answers buffered per stream (a writer waits for the client),
// streams reset by the client (rapid reset) and control frames per second; a client past a limit
// is sent GOAWAY with ENHANCE_YOUR_CALM.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tools/context/context.h"
#include "tools/http/request.h"
#include "tools/http/response_writer.h"

struct nghttp2_session;

namespace kd::http::h2 {

// The first bytes of every HTTP/2 connection (the client's "magic").
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The ALPN name of HTTP/2 over TLS.
inline constexpr std::string_view kALPNProtocol = "h2";

struct SessionOptions {
  uint32_t max_concurrent_streams = 100;
  // Per stream, and for the whole connection: how much of request bodies may be in flight.
  uint32_t stream_window_bytes = 256 << 10;
  uint32_t connection_window_bytes = 4 << 20;
  size_t max_header_bytes = 1 << 20;  // a request's header list (names and values)
  std::chrono::milliseconds read_timeout{std::chrono::minutes(5)};   // one body read
  std::chrono::milliseconds write_timeout{std::chrono::minutes(5)};  // the client taking data
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};   // no stream open
  size_t response_buffer_bytes = 64 << 10;  // an answer's bytes kept before its writer waits
  // Streams the client may reset: a burst, then so many a second.
  uint64_t reset_burst = 200;
  uint64_t reset_rate = 50;
  uint32_t max_control_frames_per_second = 1000;
  // Handlers of one connection that run at once; its other requests wait their turn.
  int max_running_handlers = 16;
};

class Stream;
// The streams alive in the process (open, or held by their handler or event stream): a figure for
// tests and diagnostics.
int64_t LiveStreams();

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // wake is called from any thread when a handler has something for the connection to send.
  Session(const Handler& handler, SessionOptions options, ContextPtr base, std::string remote_addr,
          bool tls, std::function<void()> wake);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Feeds bytes from the client; false when the connection is to end (a protocol error, a limit)
  // once the output (a GOAWAY) is sent.
  bool Receive(const char* data, size_t size);
  // Appends the frames to send now (up to about max_bytes), after taking in what the handlers
  // did since.
  void Output(std::string& out, size_t max_bytes = 1 << 20);
  // Nothing more is to be read or written: the connection may close.
  bool Done() const;
  // The client broke the protocol or a limit: the session ended with a GOAWAY that says why.
  bool Failed() const { return failed_; }
  // Sends GOAWAY: the streams already open finish, no new one starts.
  void GoAway();
  // Ends event streams idle past their timeout and answers whose client stopped taking data; ends
  // an idle connection. Called about once a second.
  void Tick(Clock::time_point now);
  // The connection is gone: every stream ends, every handler's context is canceled.
  void Abort();
  // Handlers still running; the session must outlive them.
  int RunningHandlers() const { return running_->load(); }

 private:
  friend struct Callbacks;

  void StartHandlers();
  void Dispatch(const std::shared_ptr<Stream>& stream);
  void Sync(Stream& stream);
  void CloseStream(int32_t id, uint32_t error_code);
  bool CountControlFrame();
  bool CountReset();

  const Handler& handler_;
  SessionOptions options_;
  ContextPtr base_;
  std::string remote_addr_;
  bool tls_;
  std::function<void()> wake_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> waiting_;  // complete requests not yet handed to a handler
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  bool failed_ = false;
  bool going_away_ = false;
  Clock::time_point last_activity_ = Clock::now();
  Clock::time_point control_window_start_ = Clock::now();
  uint32_t control_frames_ = 0;
  double resets_left_;
  Clock::time_point resets_updated_ = Clock::now();
};

}  // namespace kd::http::h2
