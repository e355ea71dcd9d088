// The `serve` command: turns its flags and arguments into the server configuration.
#pragma once

#include "core/app/app.h"

namespace CLI {
class App;
}

namespace kd::cmd {

// Adds `serve [domain(s)]` to the root command.
void AddServeCommand(CLI::App& root, const core::App& app, bool hide_start_banner);

// The listen addresses: with certificate domains, HTTP on 0.0.0.0:80 and HTTPS on 0.0.0.0:443;
// without, HTTP on 127.0.0.1:8090 and no HTTPS. Given addresses are kept.
struct ListenAddrs {
  std::string http;
  std::string https;
};
ListenAddrs ResolveListenAddrs(std::string http, std::string https, bool has_domains);

}  // namespace kd::cmd
