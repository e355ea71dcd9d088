#include "localnet/local_ip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>

#include "localnet/mdns_handler.h"
#include "tools/logger/logger.h"
#include "tools/router/api_error.h"

namespace kd::localnet {
namespace {

namespace asio = boost::asio;

// Any routable public address serves: the probe only asks the routing table, nothing is sent.
constexpr IPv4Address kProbeAddress = {8, 8, 8, 8};
constexpr uint16_t kProbePort = 80;

// The IPv4 address of an interface address entry: an IPv4 one, or an IPv4-mapped IPv6 one.
std::optional<IPv4Address> EntryIPv4(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IPv4Address out;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.data(), &in->sin_addr.s_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::nullopt;
    std::memcpy(out.data(), in6->sin6_addr.s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<IPv4Address> GetLocalOutboundIP() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  asio::ip::udp::endpoint target(asio::ip::address_v4(kProbeAddress), kProbePort);
  if (socket.open(asio::ip::udp::v4(), ec); ec) return Failf("dial udp: {}", ec.message());
  if (socket.connect(target, ec); ec) {
    return Failf("dial udp {}:{}: {}", mdns::FormatIPv4(kProbeAddress), kProbePort, ec.message());
  }
  auto local = socket.local_endpoint(ec);
  socket.close();
  if (ec) return Failf("local address: {}", ec.message());
  return local.address().to_v4().to_bytes();
}

Result<std::unordered_map<std::string, IPv4Address>> GetCurrentInterfaces() {
  auto outbound = GetLocalOutboundIP();
  if (outbound) return std::unordered_map<std::string, IPv4Address>{{kOutboundKey, *outbound}};
  logger::PrintStd("Failed to get outbound IP: " + outbound.error().Message());
  logger::PrintStd("Falling back to interface scanning for IP detection");

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    Error cause(std::strerror(errno));
    return Fail(Error::Wrapped("failed to get network interfaces: " + cause.Message(), cause));
  }
  std::unordered_map<std::string, IPv4Address> found;
  // Entries come grouped by family, not by interface: the first fitting entry of each name wins.
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto address = EntryIPv4(entry->ifa_addr);
    if (!address || (*address)[0] == 127) continue;
    found.try_emplace(entry->ifa_name, *address);
  }
  freeifaddrs(list);
  if (found.empty()) return Fail("no suitable network interfaces found");
  return found;
}

Result<IPv4Address> GetPrimaryIP() {
  auto interfaces = GetCurrentInterfaces();
  if (!interfaces) return Fail(interfaces.error());
  if (auto it = interfaces->find(kOutboundKey); it != interfaces->end()) return it->second;
  return interfaces->begin()->second;
}

Result<> HandleLocalIPRequest(core::RequestEvent& e) {
  if (!IsLocalNetworkAddress(e.RealIP())) return Fail(router::NewForbiddenError());
  auto address = GetPrimaryIP();
  if (!address) return Fail(address.error());
  return e.JSON(200, boost::json::object{{"ip", mdns::FormatIPv4(*address)}});
}

}  // namespace kd::localnet
