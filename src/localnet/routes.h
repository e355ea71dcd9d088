// The program's own routes: the public directory's files, the host-name lookup of the local
// network and the machine's own address.
#pragma once

#include <string>

#include "core/app/events.h"
#include "localnet/mdns_handler.h"
#include "tools/errors/error.h"

namespace kd::localnet {

// Creates the mDNS handler, then registers on the root of the event's router, in this order:
// GET "/{path...}" (the files of public_dir, no index fallback), GET "/api/iplookup/{hostname}"
// and GET "/api/localip". A handler that cannot be created is returned as the error, with nothing
// registered. An event without a router (no HTTP server) gets neither handler nor routes.
Result<> SetupAPIRoutes(core::ServeEvent& e, const std::string& public_dir,
                        MDNSOptions options = {});

// The handler id of SetupAPIRoutes on the serve hook.
inline constexpr char kRoutesHandlerId[] = "__kdLocalnetRoutes__";

// Binds SetupAPIRoutes on the application's serve hook; the chain goes on when it succeeds.
void BindRoutes(const core::App& app, std::string public_dir);

}  // namespace kd::localnet
