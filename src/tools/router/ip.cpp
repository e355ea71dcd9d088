/*
 * Turns address text into bytes, tests it against ranges and works out which client address to
 * report. Both RemoteIP and RealIP get the connection's peer through PeerAddress, which strips the
 * port and unmaps IPv4. RealIP reads the configured headers only after that peer has matched a
 * proxy range, and falls back to the peer when they yield nothing. Addresses leave in expanded
 * form, so that one address has one spelling.
 */
#include "tools/router/ip.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <charconv>
#include <cstring>

namespace kd::router {

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // 45 characters is the longest IPv6 text, six groups of four digits plus a dotted IPv4 tail (30
  // + 15). The limit also keeps the copy and its terminator within the buffer; inet_pton needs a
  // terminated string, which a string_view does not promise.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[64];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IPAddress address;
  if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  // A zone ("fe80::1%eth0") is not part of the address.
  if (char* zone = std::strchr(buffer, '%')) *zone = '\0';
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IPAddress::Expanded() const {
  if (v4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::string out;
  // Eight groups of four digits and seven colons make 39 characters; "::1" becomes
  // "0000:0000:0000:0000:0000:0000:0000:0001".
  out.reserve(39);
  for (int i = 0; i < 16; i += 2) {
    if (i) out += ':';
    out += fmt::format("{:02x}{:02x}", bytes[i], bytes[i + 1]);
  }
  return out;
}

IPAddress IPAddress::Unmapped() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A mapped address has ten zero bytes, two 0xff bytes and then the four IPv4 bytes; others are
  // returned unchanged.
  if (v4 || std::memcmp(bytes.data(), kPrefix, 12) != 0) return *this;
  IPAddress address;
  address.v4 = true;
  std::memcpy(address.bytes.data(), bytes.data() + 12, 4);
  return address;
}

Result<IPRange> IPRange::Parse(std::string_view text) {
  size_t slash = text.find('/');
  auto base = IPAddress::Parse(text.substr(0, slash));
  if (!base) return Failf("invalid IP address or range \"{}\"", text);
  IPRange range{*base, base->v4 ? 32 : 128};
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    int value = -1;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
    // The number must use up the whole text after the slash, so "/", "/8x" and "/+8" fail instead
    // of being read in part.
    if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty() || value < 0 ||
        value > range.bits) {
      return Failf("invalid IP address or range \"{}\"", text);
    }
    range.bits = value;
  }
  return range;
}

bool IPRange::Contains(const IPAddress& candidate) const {
  IPAddress address = candidate.Unmapped();
  if (address.v4 != base.v4) return false;
  int full = bits / 8;
  if (std::memcmp(address.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  int rest = bits % 8;
  // This return also keeps a /128 from reading a seventeenth byte below.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (address.bytes[full] & mask) == (base.bytes[full] & mask);
}

namespace {

std::optional<IPAddress> PeerAddress(std::string_view remote_addr) {
  std::string_view host = remote_addr;
  // Brackets mark an IPv6 host with a port: "[::1]:8080" gives "::1". An opening bracket without
  // its partner is no address.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);  // "ip:port"; a bare IPv6 address has several colons
  }
  auto address = IPAddress::Parse(host);
  if (!address) return std::nullopt;
  return address->Unmapped();
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string RemoteIP(std::string_view remote_addr) {
  auto address = PeerAddress(remote_addr);
  return address ? address->Expanded() : "invalid IP";
}

const std::vector<IPRange>& DefaultTrustedProxyRanges() {
  static const std::vector<IPRange> ranges = [] {
    std::vector<IPRange> out;
    for (const char* text :
         {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
      // Dereferencing without a check relies on these literals being valid ranges; an entry added
      // here has to parse too.
      out.push_back(*IPRange::Parse(text));
    }
    return out;
  }();
  return ranges;
}

std::string RealIP(const http::Headers& headers, std::string_view remote_addr,
                   const TrustedProxyConfig& config) {
  auto peer = PeerAddress(remote_addr);
  if (!peer) return "invalid IP";
  if (config.headers.empty()) return peer->Expanded();
  // Both branches are lvalues, so the reference binds to an existing list and nothing is copied.
  const auto& proxies = config.proxies.empty() ? DefaultTrustedProxyRanges() : config.proxies;
  bool trusted = false;
  for (const IPRange& range : proxies) {
    if (range.Contains(*peer)) {
      trusted = true;
      break;
    }
  }
  // A peer outside the ranges could put whatever it likes in a header, so its headers are not
  // consulted.
  if (!trusted) return peer->Expanded();

  for (const std::string& name : config.headers) {
    std::string_view value = headers.Last(name);
    if (value.empty()) continue;
    std::vector<std::string_view> entries;
    while (true) {
      size_t comma = value.find(',');
      entries.push_back(TrimSpaces(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    auto check = [](std::string_view entry) { return IPAddress::Parse(entry); };
    if (config.use_leftmost_ip) {
      for (auto entry : entries) {
        if (auto a = check(entry)) return a->Expanded();
      }
    } else {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (auto a = check(*it)) return a->Expanded();
      }
    }
  }
  return peer->Expanded();
}

}  // namespace kd::router
