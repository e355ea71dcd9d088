// Serve: the HTTP server of the application.
#pragma once

#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/errors/error.h"

namespace kd::apis {

struct ServeConfig {
  bool ShowStartBanner = true;
  std::string HttpAddr;
  std::string HttpsAddr;  // empty: no TLS
  std::vector<std::string> CertificateDomains;
  std::vector<std::string> AllowedOrigins;
};

// "http: Server closed": the result of an orderly shutdown.
const Error& ErrServerClosed();

// Serves until the application terminates, then returns ErrServerClosed.
Result<> Serve(const core::App& app, const ServeConfig& config);

}  // namespace kd::apis
