// Serve: the HTTP server of the application.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/errors/error.h"
#include "tools/http/server.h"
#include "tools/http/tls.h"

namespace kd::acme {
class Manager;
}

namespace kd::core {

// The server of the serve event: the address and limits are set, the handler comes with the
// router once every serve handler has added its routes.
class HttpServer {
 public:
  std::string Addr;
  http::ServerOptions Options;

  // Starts serving with the handler on a listener of Addr (TLS with tls); returns the bound
  // address. After Shutdown it fails with "http: Server closed".
  Result<std::string> ListenAndStart(http::Handler handler,
                                     std::optional<http::TLSOptions> tls = std::nullopt);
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

// The automatic certificates of the HTTPS listener: obtained from an ACME authority for the
// allowed host names only, cached under the data directory.
class CertManager {
 public:
  std::vector<std::string> AllowedHosts;
  std::shared_ptr<acme::Manager> Manager;  // null without HTTPS

  // The certificate of a TLS handshake (the challenge certificate for "acme-tls/1" ones).
  Result<http::TLSCertificatePtr> GetCertificate(std::string_view server_name, bool acme_tls_alpn);

 private:
  // The TLS form of each certificate the manager gave, by the manager's object: the same object
  // comes back for the same certificate, which lets the TLS layer reuse its context.
  std::mutex mu_;
  std::map<const void*, std::pair<std::shared_ptr<const void>, http::TLSCertificatePtr>>
      converted_;  // guarded by mu_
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
