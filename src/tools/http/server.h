// Server: the HTTP/1.1 and HTTP/2 server under the router (Boost.Beast on Boost.Asio; HTTP/2
// framing by nghttp2, see http2.h).
//
// Each connection is a coroutine. Once a request's head is read, the handler runs on the thread
// that read it: the server's threads both drive the sockets and run the handlers, so a request
// costs no hand-over between threads, and one handler that blocks (on SQLite) holds only its own
// thread while the others go on serving. The body is read on demand from the connection with the
// read deadline; a small answer is sent whole once the handler returns, a flushed or large one is
// streamed while the handler writes.
//
// TLS (ListenTLS) wraps the same connection code: the coroutine's handshake and head reads go
// through Asio's TLS stream, and the handler's reads and writes use that stream synchronously
// over the same deadline-bound socket.
//
// HTTP/2: a TLS connection whose ALPN settled on "h2", or a plain one that starts with the
// HTTP/2 preface, is served by an h2::Session (http2.h) on a strand of its own instead: one
// coroutine reads, one writes, and the handlers run on the HTTP/2 handler threads.
//
// Limits (ServerOptions): the size of a request head, the time to read a head, the longest wait on
// one read of a body or one write of an answer (a transfer that keeps moving is never cut), the
// keep-alive idle time, and how much of a body a handler left unread is skipped to keep the
// connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/http/request.h"
#include "tools/http/response_writer.h"
#include "tools/http/tls.h"

namespace kd::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

struct ServerOptions {
  int threads = 0;                    // 0: four per core, 8 to 16
  size_t max_header_bytes = 1 << 20;  // request line and header fields
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(60)};
  // The longest wait for the client on one read of the body, or one write of the answer: a
  // transfer that keeps moving is never cut (the body limit bounds uploads).
  std::chrono::milliseconds read_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds write_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};  // between requests
  size_t max_unread_body_skip = 256 << 10;  // beyond: the connection is closed instead
  size_t response_buffer_bytes = 64 << 10;  // answers up to this size are sent whole
};

// The server's threads when ServerOptions.threads is 0: four per core, 8 to 16.
int DefaultServerThreads();

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // shuts down without grace
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" ("[::1]:0": any free port); returns the bound "host:port".
  Result<std::string> Listen(std::string_view address);
  // Listens like Listen for HTTPS: each connection starts with a TLS handshake (see tls.h),
  // within read_header_timeout. Plain and TLS listeners may serve side by side.
  Result<std::string> ListenTLS(std::string_view address, TLSOptions options);
  // Starts accepting and serving on the server's threads.
  void Start();
  // Stops accepting and closes idle connections; requests in flight may finish within grace,
  // then every connection is closed and the threads end. Safe to call more than once.
  void Shutdown(std::chrono::milliseconds grace);
  // Canceled by Shutdown; every request's context derives from it.
  ContextPtr BaseContext() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kd::http
