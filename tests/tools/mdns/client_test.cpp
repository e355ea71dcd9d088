/*
 * Checks the mDNS client over real multicast sockets, with each test body running only when
 * RunInNetns returns true. Responder plays the other side: it parses the questions it receives,
 * records them, and answers known names after a burst of packets that must not be taken for the
 * answer. The helpers at the top build those packets byte by byte, including broken ones. Other
 * tests send their questions to a port without a responder, so that only a deadline, a
 * cancellation or Close can end the query. Responder's records are filled on the receiving side
 * and read by the test, hence its mutex.
 */
#include "tools/mdns/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/mdns/netns.h"
#include "tools/strings/strings.h"

namespace kd::mdns {
namespace {

using namespace std::chrono_literals;

// High byte first, the order DNS uses: 0x8400 becomes the bytes 84 00.
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Each label is written after its length, and a zero byte ends the name. A final dot adds nothing,
// since the loop stops once start reaches the end: "dev.local" and "dev.local." both give 3 dev 5
// local 0.
std::string WireName(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// The two values after the class form one 32-bit time to live of 120 seconds. The data is written
// with its own length and no check against the type, which is how the A record with three bytes is
// made.
std::string Record(std::string_view name, uint16_t type, std::string data) {
  return WireName(name) + U16(type) + U16(kClassIN) + U16(0) + U16(120) +
         U16(static_cast<uint16_t>(data.size())) + data;
}

std::string Response(const std::vector<std::string>& answers,
                     const std::vector<std::string>& additionals = {}) {
  // The flags mark an authoritative response. The four counts are questions, answers, authorities
  // and additionals; the first and third stay 0 because neither section is written.
  std::string p = U16(0) + U16(0x8400) + U16(0) + U16(static_cast<uint16_t>(answers.size())) +
                  U16(0) + U16(static_cast<uint16_t>(additionals.size()));
  for (const auto& r : answers) p += r;
  for (const auto& r : additionals) p += r;
  return p;
}

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A responder on the mDNS port of the namespace: answers the A questions for its names by
// multicast, each answer preceded by noise a client must ignore, and counts the questions.
class Responder {
 public:
  // Keys must be in lower case and end with a dot, because OnPacket looks up the parsed name after
  // lowering it. Values are the four address bytes. A constructor has no result to return, so a
  // failed setup throws.
  explicit Responder(std::map<std::string, std::string> names) : names_(std::move(names)) {
    auto conn = PacketConn::ListenV4(kPort);
    if (!conn) throw std::runtime_error(conn.error().Message());
    // Stored before Receive starts, because the callback sends its answers through conn_.
    conn_ = *conn;
    auto started = conn_->Receive(9000, [this](std::string_view packet) { OnPacket(packet); });
    if (!started) throw std::runtime_error(started.error().Message());
  }
  // The callback holds this, so the connection is closed while the members it uses still exist.
  ~Responder() { conn_->Close(); }

  // The name is spelled as it was asked, with the final dot. A name that was not asked gives 0,
  // and the lookup inserts it.
  int Questions(const std::string& name) {
    std::lock_guard lock(mu_);
    return questions_[name];
  }
  std::vector<uint16_t> Classes() {
    std::lock_guard lock(mu_);
    return classes_;
  }

 private:
  void OnPacket(std::string_view packet) {
    auto message = ParseMessage(packet);
    // Responses travel on the same group and port as questions. Reacting to them could make the
    // responder answer its own packets.
    if (!message || message->IsResponse() || message->questions.size() != 1) return;
    const Question& q = message->questions[0];
    {
      std::lock_guard lock(mu_);
      // Counted before the type and name are checked, so questions that get no answer are counted
      // too. The lock ends before the sends below.
      ++questions_[q.name];
      classes_.push_back(q.klass);
    }
    // Names are matched, and answered, in lower case whatever case the question used.
    std::string name = strings::ToLowerASCII(q.name);
    auto it = names_.find(name);
    if (q.type != kTypeA || it == names_.end()) return;
    // Noise first: a truncated packet, a looping name, the name's AAAA record, another name's A
    // record, and an A record of the name with a wrong length.
    conn_->SendToGroup(Response({Record(name, kTypeA, it->second)}).substr(0, 20));
    // The header promises one answer, whose name at offset 12 is a pointer to offset 12.
    conn_->SendToGroup(U16(0) + U16(0x8400) + U16(0) + U16(1) + U16(0) + U16(0) + "\xC0\x0C");
    conn_->SendToGroup(Response({Record(name, kTypeAAAA, std::string(16, '\x07'))}));
    conn_->SendToGroup(Response({Record("other.local.", kTypeA, Bytes({9, 9, 9, 9}))}));
    conn_->SendToGroup(Response({Record(name, kTypeA, Bytes({9, 9, 9}))}));
    // The answer itself, in the additional section.
    conn_->SendToGroup(Response({}, {Record(name, kTypeA, it->second)}));
  }

  std::map<std::string, std::string> names_;
  std::shared_ptr<PacketConn> conn_;
  std::mutex mu_;
  std::map<std::string, int> questions_;  // guarded by mu_
  std::vector<uint16_t> classes_;         // guarded by mu_
};

std::shared_ptr<Client> StartClient(ClientConfig config = {}) {
  auto conn = PacketConn::ListenV4(kPort);
  EXPECT_TRUE(conn) << conn.error().Message();
  auto client = Client::Start(*conn, nullptr, config);
  EXPECT_TRUE(client) << client.error().Message();
  return *client;
}

// Questions to a port nobody answers on, or asked again at the interval.
ClientConfig ToPort(uint16_t port) {
  ClientConfig config;
  config.group_port = port;
  return config;
}
ClientConfig ResendEvery(std::chrono::milliseconds interval) {
  ClientConfig config;
  config.resend_interval = interval;
  return config;
}

ContextPtr Deadline(std::chrono::milliseconds timeout) {
  return Context::WithTimeout(Context::Background(), timeout);
}

TEST(MdnsClientTest, StartNeedsExactlyAnIPv4Connection) {
  if (!test::RunInNetns()) return;
  auto conn = PacketConn::ListenV4(0);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto other = PacketConn::ListenV4(0);
  ASSERT_TRUE(other);
  // Refused are a missing IPv4 connection, a second connection even if it is a working one, and a
  // resend interval of zero. The last call uses conn again, so the refused ones must leave it
  // usable.
  EXPECT_FALSE(Client::Start(nullptr, nullptr));
  EXPECT_FALSE(Client::Start(*conn, *other));
  EXPECT_FALSE(Client::Start(*conn, nullptr, ResendEvery(0ms)));
  EXPECT_TRUE(Client::Start(*conn, nullptr));
}

TEST(MdnsClientTest, InvalidNameFailsAtOnce) {
  if (!test::RunInNetns()) return;
  auto conn = PacketConn::ListenV4(0);
  ASSERT_TRUE(conn);
  auto client = Client::Start(*conn, nullptr, ToPort(9));
  ASSERT_TRUE(client);
  // The empty label between the dots cannot be encoded. The context has no deadline, so a client
  // that waited for an answer here would hang the test.
  auto result = (*client)->Query(Context::Background(), "a..local");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().Is(ErrDeadlineExceeded()));
}

TEST(MdnsClientTest, ResolvesPastNoiseAndIgnoresCase) {
  if (!test::RunInNetns()) return;
  Responder responder({{"dev.local.", Bytes({10, 1, 2, 3})}});
  auto client = StartClient();
  auto address = client->Query(Deadline(10s), "DEV.local");
  ASSERT_TRUE(address) << address.error().Message();
  EXPECT_EQ(FormatIPv4(*address), "10.1.2.3");
  // The question asks for A records of class IN, unicast answer welcome.
  for (uint16_t klass : responder.Classes()) EXPECT_EQ(klass, kClassIN | kClassTopBit);
}

TEST(MdnsClientTest, ConcurrentQueriesEachGetTheirAnswer) {
  if (!test::RunInNetns()) return;
  Responder responder({{"one.local.", Bytes({10, 0, 0, 1})}, {"two.local.", Bytes({10, 0, 0, 2})}});
  auto client = StartClient();
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // Four threads ask for each name through the one client, so queries for different names and for
  // the same name can be pending together. The result slots exist beforehand and each thread
  // writes its own, so they need no lock; i is copied because the loop goes on changing it.
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      auto address = client->Query(Deadline(10s), i % 2 == 0 ? "one.local" : "two.local");
      results[i] = address ? FormatIPv4(*address) : address.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], i % 2 == 0 ? "10.0.0.1" : "10.0.0.2") << i;
  }
}

TEST(MdnsClientTest, UnansweredNameIsAskedAgainUntilTheDeadline) {
  if (!test::RunInNetns()) return;
  Responder responder({});
  auto client = StartClient(ResendEvery(100ms));
  // An interval of 100 ms leaves room for several questions in 700 ms, yet just two are required,
  // so that a slow machine does not fail the test.
  auto address = client->Query(Deadline(700ms), "silent.local");
  ASSERT_FALSE(address);
  EXPECT_TRUE(address.error().Is(ErrDeadlineExceeded())) << address.error().Message();
  EXPECT_GE(responder.Questions("silent.local."), 2);
}

TEST(MdnsClientTest, CloseEndsPendingAndLaterQueries) {
  if (!test::RunInNetns()) return;
  auto conn = PacketConn::ListenV4(0);
  ASSERT_TRUE(conn);
  auto client = Client::Start(*conn, nullptr, ToPort(9));
  ASSERT_TRUE(client);
  auto context = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false;
  // Starts as a failure of another kind, so the ErrClosed check below passes only if the query
  // itself stored its result.
  Result<IPv4Address> pending = Fail("not run");
  std::thread waiter([&] {
    started = true;
    pending = (*client)->Query(context, "nobody.local");
  });
  // The flag is set just before Query is called, so Close may come before the query registers or
  // while it waits. Both orders must end in ErrClosed.
  ASSERT_TRUE(test::WaitFor([&] { return started.load(); }));
  (*client)->Close();
  // The join makes it valid to read pending, which the other thread writes without a lock.
  waiter.join();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Is(ErrClosed())) << pending.error().Message();
  auto later = (*client)->Query(Context::Background(), "nobody.local");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrClosed()));
}

TEST(MdnsClientTest, CanceledContextEndsTheQuery) {
  if (!test::RunInNetns()) return;
  auto conn = PacketConn::ListenV4(0);
  ASSERT_TRUE(conn);
  auto client = Client::Start(*conn, nullptr, ToPort(9));
  ASSERT_TRUE(client);
  auto context = Context::WithCancel(Context::Background());
  // Canceled before the query starts, so the client must notice a context that is already over and
  // report cancellation, not a timeout.
  context->Cancel();
  auto result = (*client)->Query(context, "nobody.local");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace kd::mdns
