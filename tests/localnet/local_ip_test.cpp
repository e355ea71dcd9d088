/*
 * Checks how the machine's own IPv4 address is found: first by an outbound probe, then, if that
 * fails, by scanning the interfaces. The first test takes the host as it is and branches on
 * whether the probe succeeds. The others run in a network namespace, where veth pairs, addresses
 * and routes are set up before the lookup, so the expected result is known exactly. GetPrimaryIP
 * is checked against the same setup as the map from GetCurrentInterfaces.
 */
#include "localnet/local_ip.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <set>
#include <string>

#include "tools/mdns/netns.h"

namespace kd::localnet {
namespace {

using Interfaces = std::unordered_map<std::string, IPv4Address>;

// The IPv4 addresses of the machine's interfaces.
std::set<std::string> MachineIPv4Addresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET) continue;
    IPv4Address a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, 4);
    // The set drops duplicates and holds formatted text, so a found address can be looked up by
    // its string form.
    out.insert(mdns::FormatIPv4(a));
  }
  freeifaddrs(list);
  return out;
}

// A pair of linked virtual interfaces, both up; the first gets the IPv4 address (if any) and the
// IPv6 one (if any).
void AddInterface(const std::string& name, const std::string& ipv4, const std::string& ipv6 = "") {
  ASSERT_TRUE(test::Sh("ip link add " + name + " type veth peer name " + name + "p"));
  if (!ipv4.empty()) {
    ASSERT_TRUE(test::Sh("ip addr add " + ipv4 + " dev " + name));
  }
  if (!ipv6.empty()) {
    // With nodad the kernel skips duplicate address detection, so the IPv6 address is usable at
    // once instead of staying tentative for a while.
    ASSERT_TRUE(test::Sh("ip -6 addr add " + ipv6 + " dev " + name + " nodad"));
  }
  ASSERT_TRUE(test::Sh("ip link set " + name + " up && ip link set " + name + "p up"));
}

TEST(LocalIPTest, OnThisMachine) {
  auto outbound = GetLocalOutboundIP();
  auto interfaces = GetCurrentInterfaces();
  auto primary = GetPrimaryIP();
  if (!outbound) {
    // No route to the internet here: the scan's answer is one of the interfaces'.
    ASSERT_TRUE(interfaces) << interfaces.error().Message();
    EXPECT_FALSE(interfaces->contains(kOutboundKey));
    ASSERT_TRUE(primary);
    EXPECT_TRUE(MachineIPv4Addresses().contains(mdns::FormatIPv4(*primary)));
    return;
  }
  // The probe names the address of the interface that carries the default route.
  EXPECT_TRUE(MachineIPv4Addresses().contains(mdns::FormatIPv4(*outbound)))
      << mdns::FormatIPv4(*outbound);
  ASSERT_TRUE(interfaces) << interfaces.error().Message();
  // A successful probe replaces the scan: the map holds one entry under kOutboundKey and no
  // interface names.
  EXPECT_EQ(*interfaces, (Interfaces{{kOutboundKey, *outbound}}));
  ASSERT_TRUE(primary);
  EXPECT_EQ(*primary, *outbound);
}

TEST(LocalIPTest, OnlyLoopbackHasNoSuitableInterface) {
  if (!test::RunInNetns()) return;
  testing::internal::CaptureStderr();
  auto interfaces = GetCurrentInterfaces();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(interfaces);
  EXPECT_EQ(interfaces.error().Message(), "no suitable network interfaces found");
  EXPECT_FALSE(GetPrimaryIP());
  EXPECT_NE(log.find("Failed to get outbound IP: "), std::string::npos) << log;
  EXPECT_NE(log.find("Falling back to interface scanning for IP detection"), std::string::npos);
}

TEST(LocalIPTest, WithoutARouteTheScanPicksUpNonLoopbackIPv4Interfaces) {
  if (!test::RunInNetns()) return;
  AddInterface("kd0", "10.77.0.5/24", "fd77::5/64");
  AddInterface("kd6", "", "fd78::6/64");  // IPv6 only: never chosen
  AddInterface("kd1", "10.79.0.9/24");
  // AddInterface has just brought kd1 up, so it has to be taken down afterwards.
  ASSERT_TRUE(test::Sh("ip link set kd1 down"));              // down: skipped
  ASSERT_TRUE(test::Sh("ip addr add 127.0.0.9/8 dev kd0p"));  // a loopback address: skipped
  // There are only directly connected subnets and no default route, so the probe has to fail and
  // the scan is what gets tested.
  ASSERT_FALSE(GetLocalOutboundIP());

  testing::internal::CaptureStderr();
  auto interfaces = GetCurrentInterfaces();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(interfaces) << interfaces.error().Message();
  // Of kd0, kd6, kd1 and their peers only kd0 is left, and it is listed with its IPv4 address
  // although it also has fd77::5.
  EXPECT_EQ(*interfaces, (Interfaces{{"kd0", {10, 77, 0, 5}}}));
  EXPECT_NE(log.find("Failed to get outbound IP: "), std::string::npos) << log;

  auto primary = GetPrimaryIP();
  ASSERT_TRUE(primary);
  EXPECT_EQ(mdns::FormatIPv4(*primary), "10.77.0.5");
}

TEST(LocalIPTest, TheDefaultRouteDecides) {
  if (!test::RunInNetns()) return;
  AddInterface("kd0", "10.77.0.5/24");
  AddInterface("kd1", "10.79.0.9/24");
  ASSERT_TRUE(test::Sh("ip route add default via 10.79.0.1 dev kd1"));
  auto interfaces = GetCurrentInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().Message();
  EXPECT_EQ(*interfaces, (Interfaces{{kOutboundKey, {10, 79, 0, 9}}}));
  auto primary = GetPrimaryIP();
  ASSERT_TRUE(primary);
  EXPECT_EQ(mdns::FormatIPv4(*primary), "10.79.0.9");
}

}  // namespace
}  // namespace kd::localnet
