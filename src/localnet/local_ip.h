// The machine's own IPv4 address, "/api/localip": the address of the interface that carries the
// route to the internet, or, without such a route, one of the up, non-loopback interfaces.
// Nothing is kept between calls and no packet is ever sent.
#pragma once

#include <string>
#include <unordered_map>

#include "core/app/events.h"
#include "tools/errors/error.h"
#include "tools/mdns/client.h"

namespace kd::localnet {

using IPv4Address = mdns::IPv4Address;

// The key of GetCurrentInterfaces' map for the address the outbound probe found.
inline constexpr char kOutboundKey[] = "outbound";

// The local address the system would use to reach a public internet address: a UDP socket is
// "connected" to it, which picks the route without sending anything.
Result<IPv4Address> GetLocalOutboundIP();

// {"outbound": address} when the probe succeeds; otherwise (after logging why) the first
// non-loopback IPv4 address of each up, non-loopback interface by interface name. Fails with "no
// suitable network interfaces found" when there is none.
Result<std::unordered_map<std::string, IPv4Address>> GetCurrentInterfaces();

// The outbound address when known, else any one of the interface addresses.
Result<IPv4Address> GetPrimaryIP();

// The route action: 200 {"ip": "a.b.c.d"}; 403 for a client outside the local network; a failure
// is returned as it is (the router's generic 400).
Result<> HandleLocalIPRequest(core::RequestEvent& e);

}  // namespace kd::localnet
