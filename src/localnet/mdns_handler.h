// MDNSHandler: the host-name lookup of the local network, "/api/iplookup/{hostname}". One handler
// is made per serve event and shared by every request; it is never closed.
//
// Only clients on the local network may ask (loopback, private and link-local addresses), only
// for a single label or a name ending in ".local", and only a few lookups run at once: a request
// waits for a free slot within its own deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app/events.h"
#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/mdns/client.h"

namespace kd::localnet {

struct MDNSOptions {
  // How long one request may wait for a slot and its answer together.
  std::chrono::milliseconds lookup_timeout{5000};
  // Lookups running at once; more wait for a slot.
  int max_concurrent_lookups = 4;
  // The local UDP port of the mDNS socket (0: any free port, for tests).
  uint16_t port = mdns::kPort;
  mdns::ClientConfig client;
};

class MDNSHandler {
 public:
  MDNSHandler(std::shared_ptr<mdns::PacketConn> conn_v4, std::shared_ptr<mdns::Client> client,
              MDNSOptions options);

  // The address of the host name as text; fails with the context's error when it ends before a
  // slot is free or an answer arrives.
  Result<std::string> Resolve(const ContextPtr& context, std::string_view hostname);

  // The route action: 200 {"ip": "..."}; 403 for a client outside the local network, 400 for a
  // name that may not be asked, 503 when no answer came in time.
  Result<> QueryAddr(core::RequestEvent& e);

  // Lookups holding a slot now.
  int ActiveLookups();

  const std::shared_ptr<mdns::PacketConn>& PacketConnV4() const { return packet_conn_v4_; }
  // Always null: no IPv6 socket is opened.
  const std::shared_ptr<mdns::PacketConn>& PacketConnV6() const { return packet_conn_v6_; }
  const std::shared_ptr<mdns::Client>& MDNSConn() const { return mdns_conn_; }

 private:
  std::shared_ptr<mdns::PacketConn> packet_conn_v4_;
  std::shared_ptr<mdns::PacketConn> packet_conn_v6_;
  std::shared_ptr<mdns::Client> mdns_conn_;
  MDNSOptions options_;
  std::mutex slots_mu_;
  std::condition_variable slot_freed_;
  int active_ = 0;  // guarded by slots_mu_
};

// Opens the mDNS socket (every local address, port 5353 by default) and starts the client on it.
Result<std::shared_ptr<MDNSHandler>> NewMDNSHandler(MDNSOptions options = {});

// A name the lookup accepts: one label, or labels ending with "local"; each label 1-63 letters,
// digits and hyphens, 253 bytes at most.
bool ValidLookupName(std::string_view name);

// Whether the client address (text of an IPv4 or IPv6 address) is loopback, private (10/8,
// 172.16/12, 192.168/16, fc00::/7) or link-local (169.254/16, fe80::/10).
bool IsLocalNetworkAddress(std::string_view address);

}  // namespace kd::localnet
