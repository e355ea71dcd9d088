/*
 * Tests the local network routes from the name and address checks up to full requests. The route
 * tests build an application and a router, let SetupAPIRoutes register on it, and push requests
 * straight into the mux with a chosen client address, so no HTTP server is needed. They run in a
 * network namespace of their own, which keeps the mDNS port and the interfaces under the test's
 * control. Two tests start avahi-daemon as a real responder and are skipped where it cannot run.
 */
#include "localnet/routes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <thread>

#include "localnet/mdns_handler.h"
#include "support/db_fixture.h"
#include "tools/mdns/netns.h"
#include "tools/router/router.h"
#include "tools/router/router_test_support.h"

namespace kd::localnet {
namespace {

using namespace std::chrono_literals;
using Router = router::Router<core::RequestEvent>;

TEST(LookupNameTest, AcceptsOneLabelOrLocalNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // A label may have 63 bytes and a whole name 253. The long valid name is 61+1+63+1+63+1+57 plus
  // 6 for ".local", which makes 253; one more 'a' makes 254 and is refused. Without the .local
  // ending only a single label passes, so "printer" is valid and "printer.example.com" is not.
  const std::vector<Case> cases = {
      {"printer", true},
      {"printer-2", true},
      {"printer.local", true},
      {"Printer.LOCAL", true},
      {"a.b.local", true},
      {std::string(63, 'a') + ".local", true},
      {std::string(64, 'a') + ".local", false},
      {std::string(64, 'a'), false},
      {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(57, 'd') + ".local",
       true},  // 253 bytes
      {std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(57, 'd') + ".local",
       false},  // 254 bytes
      {"", false},
      {"printer.example.com", false},
      {"printer.local.", false},
      {"local.", false},
      {".local", false},
      {"a..local", false},
      {"print_er", false},
      {"print er.local", false},
      {"printer.localhost", false},
      {"..", false},
      {"printer/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidLookupName(c.name), c.valid) << c.name;
  }
}

TEST(LookupNameTest, LocalNetworkAddresses) {
  struct Case {
    std::string address;
    bool local;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"10.20.30.40", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.3.4", true},
      {"169.255.0.1", false},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"8.8.4.4", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"invalid IP", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLocalNetworkAddress(c.address), c.local) << c.address;
  }
}

// A bootstrapped application whose router carries the routes, as a serve event leaves it.
class RoutesTest : public test::AppFixture {
 protected:
  void SetUp() override {
    if (std::getenv(test::kNetnsChildEnv) == nullptr) return;  // the parent only starts the child
    AppFixture::SetUp();
    // The router calls this factory to make the event for a request; the empty cleanup function
    // means nothing has to be released afterwards.
    router_ = std::make_shared<Router>([app = *app_](http::ResponseWriter&, http::Request&) {
      return std::make_pair(std::make_unique<core::RequestEvent>(app), Router::EventCleanupFunc());
    });
  }
  void TearDown() override {
    // In the parent process SetUp returned early and there is no application to tear down.
    if (app_) AppFixture::TearDown();
  }

  Result<> Setup(MDNSOptions options) {
    // Only the application and the router are filled in; the other pointers of the event stay
    // null.
    core::ServeEvent serve{{}, *app_, router_, nullptr, nullptr, nullptr};
    return SetupAPIRoutes(serve, tmp_.Join("public"), options);
  }

  // Runs the mux in the calling thread and returns what it wrote. The remote address is set by
  // hand because the routes decide by it who gets an answer; it takes the "ip:port" form, with
  // brackets around IPv6.
  router::test::RecordingWriter Get(const router::Handler& mux, const std::string& target,
                                    const std::string& remote) {
    router::test::RecordingWriter w;
    auto r = router::test::NewRequest("GET", target);
    r->remote_addr = remote;
    mux(w, *r);
    return w;
  }

  std::shared_ptr<Router> router_;
};

// Starts the responder of the namespace publishing "<host>.local" for the loopback address.
std::unique_ptr<test::Child> StartAvahi(const test::TempDir& dir, const std::string& host) {
  // A null result means that the daemon is not installed or /run could not be mounted; the callers
  // turn it into a skip, not a failure.
  std::string avahi = test::FindProgram("avahi-daemon");
  if (avahi.empty()) return nullptr;
  // Its pid file and socket go to a /run of this mount namespace only.
  if (!test::Sh("mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon")) return nullptr;
  std::string conf = dir.Join("avahi.conf");
  // The temporary stream is closed at the end of this statement, so the configuration is
  // completely on disk before the daemon starts and reads it.
  std::ofstream(conf) << "[server]\nhost-name=" << host
                      << "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n"
                         "enable-dbus=no\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                         "publish-addresses=yes\npublish-hinfo=no\npublish-workstation=no\n";
  return std::make_unique<test::Child>(
      std::vector<std::string>{avahi, "--no-drop-root", "--no-chroot", "--no-rlimits",
                               "--no-proc-title", "-f", conf},
      std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir.path());
}

TEST_F(RoutesTest, RegistersTheThreeRoutes) {
  if (!test::RunInNetns()) return;
  ASSERT_TRUE(Setup({}));
  EXPECT_TRUE(router_->HasRoute("GET", "/{path...}"));
  EXPECT_TRUE(router_->HasRoute("GET", "/api/iplookup/{hostname}"));
  EXPECT_TRUE(router_->HasRoute("GET", "/api/localip"));
  // The exact count also catches a route registered by mistake beside the three above.
  EXPECT_EQ(router_->Children().size(), 3u);
}

TEST_F(RoutesTest, AnOccupiedPortFailsWithNothingRegistered) {
  if (!test::RunInNetns()) return;
  // A socket without address reuse keeps everyone else off the port.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address means every IPv4 interface, so the port is taken for the whole namespace.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(mdns::kPort);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto result = Setup({});
  // Closed before the assertions, so that a failing one cannot leave the descriptor open.
  close(fd);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("5353"), std::string::npos) << result.error().Message();
  // The port has to be opened before the first route is registered; in the other order a failed
  // setup would leave routes behind.
  EXPECT_TRUE(router_->Children().empty());
}

TEST_F(RoutesTest, AnEventWithoutRouterIsLeftAlone) {
  if (!test::RunInNetns()) return;
  // Without a router there is nowhere to register, and this counts as success, not as an error.
  core::ServeEvent serve{{}, *app_, nullptr, nullptr, nullptr, nullptr};
  EXPECT_TRUE(SetupAPIRoutes(serve, tmp_.Join("public")));
}

TEST_F(RoutesTest, BoundOnTheServeHook) {
  if (!test::RunInNetns()) return;
  BindRoutes(*app_, tmp_.Join("public"));
  bool reached_end = false;
  core::ServeEvent serve{{}, *app_, router_, nullptr, nullptr, nullptr};
  // The callback stands at the end of the hook chain. It is reached only if the bound handler
  // passes the event on, which is what lets the serving itself go ahead.
  auto result = app_->OnServe().Trigger(serve, [&](core::ServeEvent&) -> Result<> {
    reached_end = true;
    return {};
  });
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(reached_end);
  EXPECT_TRUE(router_->HasRoute("GET", "/api/localip"));
}

TEST_F(RoutesTest, AnswersLocalClientsOnly) {
  if (!test::RunInNetns()) return;
  MDNSOptions options;
  // Two cases below wait out the whole timeout, so a short one keeps the test quick.
  options.lookup_timeout = 300ms;
  ASSERT_TRUE(Setup(options));
  auto mux = router_->BuildMux();
  ASSERT_TRUE(mux) << mux.error().Message();

  struct Case {
    std::string target;
    std::string remote;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/iplookup/nobody.local", "8.8.4.4:1234", 403,
       "You are not allowed to perform this request."},
      {"/api/iplookup/nobody.local", "[2001:db8::1]:1234", 403,
       "You are not allowed to perform this request."},
      {"/api/localip", "203.0.113.9:1234", 403, "You are not allowed to perform this request."},
      {"/api/iplookup/bad_name", "127.0.0.1:1234", 400,
       "Something went wrong while processing your request."},
      {"/api/iplookup/printer.example.com", "10.1.2.3:1234", 400,
       "Something went wrong while processing your request."},
      // Nobody answers: 503 with the time-out's text once the (shortened) deadline passes.
      {"/api/iplookup/nobody.local", "192.168.7.7:1234", 503, "Context deadline exceeded."},
      {"/api/iplookup/nobody", "[fe80::1]:1234", 503, "Context deadline exceeded."},
      // Only loopback in the namespace: no address to report.
      {"/api/localip", "172.16.0.5:1234", 400,
       "Something went wrong while processing your request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " from " + c.remote);
    auto w = Get(*mux, c.target, c.remote);
    EXPECT_EQ(w.status, c.status) << w.body;
    // The error body repeats the status, so the JSON is checked against the same number as the
    // response itself.
    auto body = boost::json::parse(w.body);
    EXPECT_EQ(body.at("status").as_int64(), c.status);
    EXPECT_EQ(body.at("message").as_string(), c.message);
  }
}

TEST_F(RoutesTest, LocalIPReportsTheInterfaceAddress) {
  if (!test::RunInNetns()) return;
  // The address is added without a default route, so the outbound probe fails and the scan reports
  // kd0.
  ASSERT_TRUE(
      test::Sh("ip link add kd0 type veth peer name kd0p && ip addr add 10.77.0.5/24 "
               "dev kd0 && ip link set kd0 up && ip link set kd0p up"));
  ASSERT_TRUE(Setup({}));
  auto mux = router_->BuildMux();
  ASSERT_TRUE(mux);
  auto w = Get(*mux, "/api/localip", "127.0.0.1:1234");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  // Both sides are parsed, so spacing and the newline at the end do not matter here.
  EXPECT_EQ(boost::json::parse(w.body), boost::json::parse(R"({"ip":"10.77.0.5"})"));
}

TEST_F(RoutesTest, LooksUpTheNameAResponderPublishes) {
  if (!test::RunInNetns()) return;
  auto avahi = StartAvahi(tmp_, "kdprobe");
  if (!avahi) GTEST_SKIP() << "NETNS-UNAVAILABLE: avahi-daemon cannot run here";
  MDNSOptions options;
  options.lookup_timeout = 15s;  // the responder announces itself first
  ASSERT_TRUE(Setup(options));
  auto mux = router_->BuildMux();
  ASSERT_TRUE(mux);

  auto w = Get(*mux, "/api/iplookup/kdprobe.local", "127.0.0.1:1234");
  ASSERT_EQ(w.status, 200) << w.body << "\navahi: " << avahi->Stderr();
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(boost::json::parse(w.body), boost::json::parse(R"({"ip":"127.0.0.1"})"));

  // More requests than lookup slots, all at once, with "fields" honoured on the way.
  std::vector<std::string> bodies(6);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while the threads run. The
  // vector has its full size from the start, so each thread writes to its own element and nothing
  // is moved.
  for (size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] {
      // The published name is in lower case, so this also shows that case does not matter in a
      // lookup.
      auto r = Get(*mux, "/api/iplookup/KDPROBE.local?fields=ip", "10.0.0.2:1234");
      bodies[i] = std::to_string(r.status) + " " + r.body;
    });
  }
  for (auto& t : threads) t.join();
  // Here the raw text is compared, so the body must end in exactly one newline.
  for (const auto& body : bodies) EXPECT_EQ(body, "200 {\"ip\":\"127.0.0.1\"}\n");
}

TEST_F(RoutesTest, LookupsWaitForAFreeSlotWithinTheirDeadline) {
  if (!test::RunInNetns()) return;
  auto avahi = StartAvahi(tmp_, "kdprobe");
  if (!avahi) GTEST_SKIP() << "NETNS-UNAVAILABLE: avahi-daemon cannot run here";
  MDNSOptions options;
  // With a single slot, one unanswered lookup is enough to block the next.
  options.max_concurrent_lookups = 1;
  auto handler = NewMDNSHandler(options);
  ASSERT_TRUE(handler) << handler.error().Message();
  // In this namespace the handler works over IPv4 only, so there is no IPv6 connection.
  EXPECT_EQ((*handler)->PacketConnV6(), nullptr);
  // Each call makes a new context, so the time runs from that lookup and not from the start of the
  // test.
  auto deadline = [](std::chrono::milliseconds d) {
    return Context::WithTimeout(Context::Background(), d);
  };
  // The responder is ready once its name resolves.
  auto ready = (*handler)->Resolve(deadline(15s), "kdprobe.local");
  ASSERT_TRUE(ready) << ready.error().Message() << "\navahi: " << avahi->Stderr();

  // Starts as a failure with another text, so a thread that never stored its result would not pass
  // for a timeout.
  Result<std::string> holder = Fail("not run");
  std::thread thread([&] { holder = (*handler)->Resolve(deadline(2s), "nobody.local"); });
  // The next lookup may start only once the slot is really taken; otherwise it could get the slot
  // first and succeed.
  ASSERT_TRUE(test::WaitFor([&] { return (*handler)->ActiveLookups() == 1; }));
  // An answerable name still times out while the only slot is taken...
  auto starved = (*handler)->Resolve(deadline(300ms), "kdprobe.local");
  // The holder keeps the slot for about 2 s and this lookup gives up after 300 ms, so its whole
  // deadline passes while it waits.
  ASSERT_FALSE(starved);
  EXPECT_TRUE(starved.error().Is(ErrDeadlineExceeded()));
  // ...and resolves once the slot is free again.
  auto waited = (*handler)->Resolve(deadline(15s), "kdprobe.local");
  // The thread writes holder, so it must have ended before holder is read below.
  thread.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(*waited, "127.0.0.1");
  // The holder ended by timing out, so a failed lookup gives its slot back too.
  ASSERT_FALSE(holder);
  EXPECT_TRUE(holder.error().Is(ErrDeadlineExceeded()));
}

}  // namespace
}  // namespace kd::localnet
