// IP addresses of clients: the connection's peer, the client a trusted proxy reports, and the
// address ranges that decide which peers are trusted proxies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/http/headers.h"

namespace kd::router {

// An IPv4 or IPv6 address; IPv4 is kept as such (not mapped into IPv6).
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  static std::optional<IPAddress> Parse(std::string_view text);
  // IPv4 dotted; IPv6 as eight groups of four hex digits, nothing compressed.
  std::string Expanded() const;
  // An IPv4 address written as IPv6 ("::ffff:1.2.3.4") taken as the IPv4 address.
  IPAddress Unmapped() const;
};

// An address range "10.0.0.0/8", "fc00::/7", or one address (its full-length range).
struct IPRange {
  IPAddress base;
  int bits = 0;

  static Result<IPRange> Parse(std::string_view text);
  bool Contains(const IPAddress& address) const;
};

// The host of a "host:port" peer address in expanded form, or "invalid IP".
std::string RemoteIP(std::string_view remote_addr);

// Loopback and private ranges: the peers trusted as proxies when none are configured.
const std::vector<IPRange>& DefaultTrustedProxyRanges();

struct TrustedProxyConfig {
  std::vector<std::string> headers;  // checked in order
  bool use_leftmost_ip = false;
  std::vector<IPRange> proxies;  // empty: DefaultTrustedProxyRanges()
};

// The client's address: when the peer is a trusted proxy, the first address found in the
// trusted headers (the last occurrence of each header, its comma-separated entries scanned from
// the right, or from the left with use_leftmost_ip); otherwise, or when no header holds an
// address, the peer's own address.
std::string RealIP(const http::Headers& headers, std::string_view remote_addr,
                   const TrustedProxyConfig& config);

}  // namespace kd::router
