/*
 * Registers the serve command and, once it is parsed, turns its options into the configuration for
 * apis::Serve. The options write into a shared Flags object; the callback requires a bootstrapped
 * application, fills in missing listen addresses and then blocks in Serve until the application
 * terminates.
 */
#include "cmd/serve.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "apis/serve.h"
#include "cmd/command.h"

namespace kd::cmd {

ListenAddrs ResolveListenAddrs(std::string http, std::string https, bool has_domains) {
  if (has_domains) {
    if (http.empty()) http = "0.0.0.0:80";
    if (https.empty()) https = "0.0.0.0:443";
  } else if (http.empty()) {
    http = "127.0.0.1:8090";
  }
  return {std::move(http), std::move(https)};
}

void AddServeCommand(CLI::App& root, const core::App& app, bool hide_start_banner) {
  struct Flags {
    std::vector<std::string> domains;
    std::vector<std::string> origins{"*"};
    std::string http;
    std::string https;
  };
  // Parsing fills these fields after this function has returned, so the callback shares ownership
  // to keep them alive.
  auto flags = std::make_shared<Flags>();

  CLI::App* serve = root.add_subcommand(
      "serve", "Starts the web server (default to 127.0.0.1:8090 if no domain is specified)");
  serve->add_option("domain(s)", flags->domains, "domain names for automatic TLS certificates");
  serve->add_option("--origins", flags->origins, "CORS allowed domain origins list")
      ->delimiter(',')
      ->capture_default_str();
  serve->add_option("--http", flags->http,
                    "TCP address to listen for the HTTP server\n(if domain args are specified - "
                    "default to 0.0.0.0:80, otherwise - default to 127.0.0.1:8090)");
  serve->add_option("--https", flags->https,
                    "TCP address to listen for the HTTPS server\n(if domain args are specified - "
                    "default to 0.0.0.0:443, otherwise - default to empty string, aka. no TLS)\n"
                    "The incoming HTTP traffic also will be auto redirected to the HTTPS version");

  serve->callback([app, flags, hide_start_banner] {
    ThrowOnError(RequireBootstrapped(app));
    auto addrs = ResolveListenAddrs(flags->http, flags->https, !flags->domains.empty());
    apis::ServeConfig config{
        .ShowStartBanner = !hide_start_banner,
        .HttpAddr = std::move(addrs.http),
        .HttpsAddr = std::move(addrs.https),
        .CertificateDomains = flags->domains,
        .AllowedOrigins = flags->origins,
    };
    auto result = apis::Serve(app, config);
    // An orderly shutdown also arrives as an error; here it is the normal end of the command.
    if (!result && result.error().Is(apis::ErrServerClosed())) return;
    ThrowOnError(result);
  });
}

}  // namespace kd::cmd
