// HTTP/2 of the server with real clients on loopback: Debian's curl (over TLS with ALPN and with
// prior knowledge on the plain listener), Node's http2 module for many streams on one
// connection, and frames written by hand for the floods a server must survive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/node_peer.h"
#include "support/raw_client.h"
#include "support/self_signed.h"
#include "support/test_support.h"
#include "tools/http/event_stream.h"
#include "tools/http/http2.h"
#include "tools/http/server.h"

namespace kd::http {
namespace {

// A byte of a long pattern, for bodies that must arrive intact.
char PatternByte(size_t at) { return static_cast<char>('a' + (at * 31 + at / 977) % 26); }

// One server with a plain and a TLS listener behind the same handler, so a test chooses the
// transport just by the address it puts in its URL. Handle runs for several requests at once,
// which is why the counters it shares with the tests are atomic.
class H2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // 16 KiB leaves curl's ordinary heads ample room, while the 20 KiB header of the oversize test
    // is past it.
    options.max_header_bytes = 16 << 10;
    server_ =
        std::make_unique<Server>([this](ResponseWriter& w, Request& r) { Handle(w, r); }, options);
    // Port 0 lets the kernel pick a free port; the address Listen returns carries the real one,
    // and the URLs are built from that.
    auto plain = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(plain) << plain.error().Message();
    plain_ = *plain;
    TLSOptions tls;
    // The certificate is made once, when the lambda is built, and every handshake gets that same
    // one whatever name it asks for.
    tls.get_certificate = [certificate = test::SelfSigned("localhost")](
                              std::string_view, bool) -> Result<TLSCertificatePtr> {
      return certificate;
    };
    auto secure = server_->ListenTLS("127.0.0.1:0", std::move(tls));
    ASSERT_TRUE(secure) << secure.error().Message();
    secure_ = *secure;
    server_->Start();
  }
  // server_ is null when a test has already shut down and released the server itself.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::milliseconds(100));
  }

  void Handle(ResponseWriter& w, Request& r) {
    if (r.path == "/echo") {
      // The cap of 64 MiB lies well above the 20 MiB upload, so a short count points at the
      // transport, not at this limit.
      auto body = ReadAll(*r.body, 64 << 20);
      // An empty body counts as intact, since the loop has nothing to compare: a GET reports "0
      // intact". A failed read reports "0 broken".
      bool intact = body.has_value();
      for (size_t i = 0; intact && i < body->size(); ++i) intact = (*body)[i] == PatternByte(i);
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write(fmt::format("{} {} {} {} {} {}", r.method, r.path, r.version,
                                body ? body->size() : 0, intact ? "intact" : "broken",
                                r.header.Get("X-Test")));
    } else if (r.path == "/big") {
      std::string chunk(64 << 10, '\0');
      for (size_t at = 0; at < (size_t{8} << 20); at += chunk.size()) {
        // The pattern runs on across chunks through at + i, so a lost or swapped chunk shows as
        // wrong bytes. 8 MiB in pieces of 64 KiB makes 128 writes.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternByte(at + i);
        if (!w.Write(chunk)) return;
      }
    } else if (r.path == "/slow") {
      const int now = ++running_;
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // now is stored or another handler has stored a value at least as high.
      for (int seen = max_running_; now > seen && !max_running_.compare_exchange_weak(seen, now);) {
      }
      // Holding the handler for a moment makes requests overlap; without it the peak could stay
      // low however many may run.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --running_;
      (void)w.Write("ok");
    } else if (r.path == "/events") {
      // Both events and the close are queued before the handler returns, so Close has to let what
      // was pushed before it go out.
      auto stream = TakeOverStream(w);
      if (!stream) return;
      stream->Push("data: one\n\n");
      stream->Push("data: two\n\n");
      stream->Close();
    } else if (r.path == "/fail") {
      // Thrown before anything is written, so the status can still become a 500.
      throw std::runtime_error("handler failed");
    } else {
      w.WriteHeader(404);
    }
  }

  // curl's exit status; out gets the body, then a line "<http version> <status>".
  int Curl(std::vector<std::string> args, std::string* out) {
    // -k accepts the self-signed certificate. The -w text starts with a newline but ends without
    // one, so with two URLs the second body follows the first status directly.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-k", "-w",
                                  "\n%{http_version} %{response_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Run(argv, {"PATH=/usr/bin:/bin"}, dir_.path(), out);
  }

  std::unique_ptr<Server> server_;
  std::string plain_, secure_;
  test::TempDir dir_;
  // Requests to /slow that are inside their sleep right now.
  std::atomic<int> running_{0};
  // The highest value running_ has reached.
  std::atomic<int> max_running_{0};
};

TEST_F(H2ServerTest, BothVersionsServeOnEveryListener) {
  struct Case {
    std::vector<std::string> flags;
    std::string url;
    std::string want;
  };
  // A want reads: method, path, version (20 or 11), body size, pattern check and X-Test from the
  // handler, then curl's own version and status.
  const std::vector<Case> cases = {
      {{"--http2-prior-knowledge"}, "http://" + plain_, "GET /echo 20 0 intact x\n2 200"},
      {{"--http1.1"}, "http://" + plain_, "GET /echo 11 0 intact x\n1.1 200"},
      {{"--http2"}, "https://" + secure_, "GET /echo 20 0 intact x\n2 200"},
      {{"--http1.1"}, "https://" + secure_, "GET /echo 11 0 intact x\n1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.flags[0]);
    std::string out;
    auto args = c.flags;
    args.insert(args.end(), {"-H", "X-Test: x", c.url + "/echo"});
    ASSERT_EQ(Curl(args, &out), 0) << out;
    EXPECT_EQ(out, c.want);
  }
  // A failing handler is a 500 before its head, and the connection goes on (curl 7.88 cannot
  // reuse a prior-knowledge connection, so this one is over TLS).
  std::string out;
  // curl exits with 0 on a 500 because no option tells it to fail on error statuses.
  ASSERT_EQ(Curl({"--http2", "https://" + secure_ + "/fail", "https://" + secure_ + "/echo"}, &out),
            0);
  // "2 500" runs straight into the second body, and the space after "intact" precedes an X-Test
  // value that was not sent.
  EXPECT_EQ(out, "Internal Server Error\n\n2 500GET /echo 20 0 intact \n2 200");
}

// HTTP/2 windows start at 65535 bytes unless raised, so 20 MiB can arrive only if the server keeps
// granting more as the handler reads.
TEST_F(H2ServerTest, BodiesStreamBothWaysPastTheirWindows) {
  const std::string upload = dir_.Join("upload.bin");
  {
    // The inner scope closes the file, and so flushes it, before curl opens it.
    std::ofstream file(upload, std::ios::binary);
    for (size_t i = 0; i < (size_t{20} << 20); ++i) file.put(PatternByte(i));
  }
  std::string out;
  ASSERT_EQ(
      Curl({"--http2-prior-knowledge", "--data-binary", "@" + upload, "http://" + plain_ + "/echo"},
           &out),
      0);
  EXPECT_EQ(out, "POST /echo 20 20971520 intact \n2 200");

  const std::string downloaded = dir_.Join("big.bin");
  // -o sends the body to a file, which leaves just the -w line in out.
  ASSERT_EQ(Curl({"--http2", "-o", downloaded, "https://" + secure_ + "/big"}, &out), 0);
  EXPECT_EQ(out, "\n2 200");
  std::ifstream in(downloaded, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(body.size(), size_t{8} << 20);
  // The odd step makes the samples fall at shifting offsets within the handler's 64 KiB chunks.
  for (size_t i = 0; i < body.size(); i += 4093) ASSERT_EQ(body[i], PatternByte(i)) << i;
}

TEST_F(H2ServerTest, AnEventStreamEndsWhenClosed) {
  std::string out;
  // curl returns with 0 only when the stream is properly ended, so the exit status is itself part
  // of the check.
  ASSERT_EQ(Curl({"--http2-prior-knowledge", "-N", "http://" + plain_ + "/events"}, &out), 0);
  EXPECT_EQ(out, "data: one\n\ndata: two\n\n\n2 200");
}

TEST_F(H2ServerTest, ManyStreamsShareOneConnectionWithinItsShareOfHandlers) {
  const std::string node = test::NodeExecutable();
  if (node.empty()) GTEST_SKIP() << "no node on PATH";
  // Four parents lead from this source file up to the tests directory.
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
       "support/h2/h2_client.mjs")
          .string();
  std::string out;
  ASSERT_EQ(test::Run({node, script, "many", "http://" + plain_, "/slow", "300"},
                      {"PATH=/usr/bin:/bin"}, dir_.path(), &out),
            0)
      << out;
  EXPECT_EQ(out, "{\"statuses\":{\"200\":300},\"sessions\":1}\n");
  // A connection runs up to 16 handlers at once; its other requests wait their turn.
  EXPECT_LE(max_running_.load(), 16);
  // The lower bound shows real concurrency: handlers run one by one would peak at 1 and need 300 x
  // 30 ms, or 9 seconds.
  EXPECT_GT(max_running_.load(), 8);
  // Nothing of a finished stream is kept.
  EXPECT_TRUE(test::WaitFor([] { return h2::LiveStreams() == 0; })) << h2::LiveStreams();
}

// ---- Frames written by hand

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  // The length takes three bytes, highest first, and counts the payload without the 9-byte frame
  // header: 14 bytes give 00 00 0e.
  out += static_cast<char>(payload.size() >> 16);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size());
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

// GET / on the stream, all in one HEADERS frame (static table entries, :authority literal).
std::string GetHeaders(uint32_t stream) {
  // Flags 0x5 join END_HEADERS (0x4) and END_STREAM (0x1), so the request is complete with this
  // one frame.
  return Frame(1, 0x5, stream, std::string("\x82\x84\x86\x01\x09localhost", 14));
}

// Reads frames until a GOAWAY (its error code) or the end of the connection (-1).
int ReadUntilGoAway(test::RawClient& client) {
  // Keeps the tail of an incomplete frame from one recv to the next.
  std::string buffer;
  char chunk[16384];
  while (true) {
    while (buffer.size() >= 9) {
      // The casts to uint8_t matter: a char above 0x7f could otherwise extend its sign and spoil
      // the length.
      const size_t length = (static_cast<uint8_t>(buffer[0]) << 16) |
                            (static_cast<uint8_t>(buffer[1]) << 8) |
                            static_cast<uint8_t>(buffer[2]);
      if (buffer.size() < 9 + length) break;
      if (buffer[3] == 7 && length >= 8) {
        int code = 0;
        // A GOAWAY payload holds the last stream id in 4 bytes and then the error code, hence the
        // offset 9 + 4. The bytes 00 00 00 0b give 11.
        for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<uint8_t>(buffer[9 + 4 + i]);
        return code;
      }
      buffer.erase(0, 9 + length);
    }
    const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
    // A failed read is reported like an orderly end.
    if (n <= 0) return -1;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

TEST_F(H2ServerTest, FloodsEndTheirConnectionWhileOthersAreServed) {
  struct Case {
    std::string name;
    std::function<std::string(uint32_t)> unit;  // the frames of one round
  };
  const std::vector<Case> cases = {
      {"rapid reset",
       [](uint32_t i) {
         // Client streams carry odd, rising ids: i = 0, 1, 2 gives 1, 3, 5. Each round opens a
         // request and cancels it at once.
         const uint32_t stream = 2 * i + 1;
         return GetHeaders(stream) + Frame(3, 0, stream, std::string("\0\0\0\x08", 4));
       }},
      {"pings", [](uint32_t) { return Frame(6, 0, 0, std::string(8, '\x01')); }},
      {"settings", [](uint32_t) { return Frame(4, 0, 0, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawClient flood(plain_, std::chrono::seconds(20));
    // The preface and a first SETTINGS frame are sent correctly, so that the flood, not a protocol
    // error, is what ends the connection.
    flood.Send(std::string(h2::kClientPreface) + Frame(4, 0, 0, ""));
    std::atomic<bool> sending{true};
    // Sending has a thread of its own because send may block while this thread runs curl and later
    // reads the server's frames. At most 2000 bursts of 50 units go out.
    std::thread writer([&] {
      for (uint32_t i = 0; i < 100000 && sending; i += 50) {
        std::string burst;
        for (uint32_t j = i; j < i + 50; ++j) burst += c.unit(j);
        // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a signal that
        // would end the test process.
        if (::send(flood.fd(), burst.data(), burst.size(), MSG_NOSIGNAL) < 0) break;
      }
    });
    // Meanwhile another client is served as usual.
    std::string out;
    // EXPECT, not ASSERT: leaving the scope here would destroy a thread that has not been joined.
    EXPECT_EQ(Curl({"--http2-prior-knowledge", "http://" + plain_ + "/echo"}, &out), 0);
    EXPECT_EQ(out, "GET /echo 20 0 intact \n2 200");
    const int code = ReadUntilGoAway(flood);
    // The writer uses flood and sending by reference, so it must be stopped and joined before they
    // go out of scope.
    sending = false;
    writer.join();
    EXPECT_EQ(code, 11) << "ENHANCE_YOUR_CALM";
  }
}

// Uses a server of its own for the 200 ms idle timeout. Code 0 is an orderly farewell; a bare
// close would show as -1.
TEST(H2IdleTest, AnIdleConnectionIsToldGoodbye) {
  ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  Server server([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, options);
  auto address = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(address) << address.error().Message();
  server.Start();
  test::RawClient client(*address, std::chrono::seconds(10));
  client.Send(std::string(h2::kClientPreface) + Frame(4, 0, 0, ""));
  EXPECT_EQ(ReadUntilGoAway(client), 0) << "NO_ERROR";
  server.Shutdown(std::chrono::milliseconds(100));
}

TEST_F(H2ServerTest, OversizedHeadersAndBadPrefacesAreRefused) {
  std::string out;
  const std::string big(20 << 10, 'x');
  // Only the failure is checked, not which of curl's exit codes it gives.
  EXPECT_NE(
      Curl({"--http2-prior-knowledge", "-H", "X-Big: " + big, "http://" + plain_ + "/echo"}, &out),
      0);
  // The same listener still serves.
  EXPECT_EQ(Curl({"--http2-prior-knowledge", "http://" + plain_ + "/echo"}, &out), 0);

  // A preface cut short and then something else is neither protocol: 400 from the HTTP/1.1 side.
  test::RawClient broken(plain_, std::chrono::seconds(5));
  // The text matches the HTTP/2 preface up to "XX", so the server must hold the bytes while
  // undecided and then hand them to the HTTP/1.1 side.
  broken.Send("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n");
  EXPECT_EQ(broken.Read().status, 400) << "a request line it cannot read";
}

TEST_F(H2ServerTest, ShutdownLetsStreamsInFlightFinish) {
  std::string out;
  std::thread slow([&] {
    (void)Curl({"--http2", "https://" + secure_ + "/slow", "https://" + secure_ + "/slow"}, &out);
  });
  // Waits until a handler is in its sleep, so that Shutdown meets a stream in flight.
  ASSERT_TRUE(test::WaitFor([&] { return running_.load() > 0; }));
  server_->Shutdown(std::chrono::seconds(5));
  slow.join();
  // Only the first answer is certain; the second request may come after the shutdown, so neither
  // its result nor curl's exit status is checked.
  EXPECT_TRUE(out.starts_with("ok")) << out;
  server_.reset();
}

}  // namespace
}  // namespace kd::http
