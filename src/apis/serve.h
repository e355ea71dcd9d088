// Serve: the HTTP server of the application.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/errors/error.h"
#include "tools/http/server.h"

namespace kd::core {

// The server of the serve event: the address and limits are set, the handler comes with the
// router once every serve handler has added its routes.
class HttpServer {
 public:
  std::string Addr;
  http::ServerOptions Options;

  // Starts serving with the handler on a listener of Addr; returns the bound address. After
  // Shutdown it fails with "http: Server closed".
  Result<std::string> ListenAndStart(http::Handler handler);
  // Stops accepting; requests in flight may finish within grace. Safe from any thread, before
  // ListenAndStart too (which then refuses to start).
  void Shutdown(std::chrono::milliseconds grace);
  // Canceled on shutdown; every request's context derives from it.
  ContextPtr BaseContext() const;

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;                  // guarded by mu_
  std::shared_ptr<http::Server> server_;  // guarded by mu_
};

// The automatic certificates (obtained when HTTPS serving comes with its certificate manager).
class CertManager {
 public:
  std::vector<std::string> AllowedHosts;
};

}  // namespace kd::core

namespace kd::apis {

struct ServeConfig {
  bool ShowStartBanner = true;
  std::string HttpAddr;
  std::string HttpsAddr;  // empty: no TLS
  std::vector<std::string> CertificateDomains;
  std::vector<std::string> AllowedOrigins;
};

// "http: Server closed": the server was shut down.
const Error& ErrServerClosed();

// Runs the migrations, builds the router, lets the serve handlers add their routes, listens and
// serves until the application terminates; an orderly shutdown returns success.
Result<> Serve(const core::App& app, ServeConfig config);

// The host part of "host:port" ("[::1]:80" gives "::1"; "example.com" itself).
std::string HostOf(std::string_view address);

}  // namespace kd::apis
