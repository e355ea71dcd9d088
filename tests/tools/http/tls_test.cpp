/*
 * Tests the server's TLS side: which certificate and protocol a handshake gets, how refused or
 * stalled ones end, whether HTTP behaves as on a plain connection, and how contexts are cached.
 * TLSClient speaks to the server directly through OpenSSL, while TLSBridge lets the plain raw
 * client reach it by relaying its bytes. The fixture's certificate callback records each request
 * it gets in seen_ under mu_, and a test reads the latest entry after its handshake. The last
 * tests need no server: they feed PEM text and raw extension bytes to the parsers.
 */
#include "tools/http/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "support/raw_client.h"
#include "support/self_signed.h"
#include "tools/http/event_stream.h"
#include "tools/http/server.h"

namespace kd::http {
namespace {

using test::RawClient;
using test::SelfSigned;

std::string ToPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied into a string before the
  // BIO is freed on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// No cipher and no passphrase are given, so the key comes out unencrypted, as FromPEM gets it in
// the tests.
std::string ToPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Takes an IPv4 address with a port and returns a connected socket that the caller must close, or
// -1. The shutdown test relies on the -1 to see that the listener is gone.
int Connect(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A receive on this socket gives up with an error after ten seconds instead of blocking on.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct ClientOptions {
  std::string server_name;           // SNI; empty: none sent
  std::vector<std::string> alpn;     // offered protocols
  int max_version = TLS1_3_VERSION;  // TLS1_1_VERSION to try an old client
};

// Lets a case name only what differs from a TLS 1.3 client that offers no ALPN.
ClientOptions Options(std::string server_name, std::vector<std::string> alpn = {},
                      int max_version = TLS1_3_VERSION) {
  return {std::move(server_name), std::move(alpn), max_version};
}

// A TLS client on OpenSSL over a blocking socket, verifying nothing: the tests look at the
// certificate the server picked themselves.
class TLSClient {
 public:
  // Connects but does not start the handshake, so a test can also hold a client that has said
  // nothing yet. The context is set up before SSL_new because the new SSL object takes its
  // settings from it.
  TLSClient(const std::string& address, const ClientOptions& options)
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to a socket the server may have closed
    // Only cases that try TLS 1.1 or older come here; without these settings the client might
    // refuse such a version itself, and the server's answer would go untested.
    if (options.max_version < TLS1_2_VERSION) {
      // The old versions need the weakest security level to be offered at all.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    }
    SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    // Without automatic retry, SSL_read returns WANT_READ after a record that holds no application
    // data, such as a session ticket. The relay depends on this: it would otherwise block in
    // SSL_read while its plain side has bytes to forward. Callers must take WANT_READ as "try
    // again".
    SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
    fd_ = Connect(address);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!options.server_name.empty()) SSL_set_tlsext_host_name(ssl_, options.server_name.c_str());
    if (!options.alpn.empty()) {
      std::string wire;
      // On the wire each name follows a byte with its length: "http/1.1" and "h2" make 1 + 8 + 1 +
      // 2 = 12 bytes.
      for (const auto& p : options.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
  }
  // SSL_set_fd leaves the socket in the caller's hands, so it is closed here separately. No
  // close_notify is sent.
  ~TLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The class owns raw handles, and a copy would free them twice.
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  // Whether the handshake succeeded; on failure, the reason of the first OpenSSL error.
  bool Handshake() {
    // OpenSSL keeps its errors in a queue per thread; a leftover from earlier would otherwise be
    // taken for this handshake's first error.
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) return true;
    // An alert from the server appears here as one of the SSL_R_..._ALERT_... reasons, which the
    // tests compare.
    error_reason_ = ERR_GET_REASON(ERR_peek_error());
    ERR_clear_error();
    return false;
  }
  int ErrorReason() const { return error_reason_; }

  // The common name of the certificate the server sent.
  std::string PeerName() const {
    // get1 returns a reference of its own, hence the X509_free below.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (cert == nullptr) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }
  // The name lies inside the SSL object and has no terminating NUL, so its length is needed. A
  // null pointer means that no protocol was agreed, which gives "".
  std::string SelectedALPN() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
  }

  // True only if the whole of data was written; its size must fit an int.
  bool Send(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  // Reads until the connection ends; clean tells whether it ended with the server's close_notify.
  std::string ReadToEnd(bool* clean) {
    std::string out;
    char chunk[16384];
    while (true) {
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        out.append(chunk, static_cast<size_t>(n));
        continue;
      }
      // ZERO_RETURN stands for a close_notify. A connection that simply ends gives another error,
      // and clean becomes false.
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ) continue;
      *clean = error == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return out;
    }
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  int error_reason_ = 0;
};

// Terminates TLS for plain clients: each connection to Address() is relayed over a new TLS
// connection to the server, so the raw client of the plain server's tests drives HTTPS byte for
// byte. A client's end of writing becomes a close_notify; the server's end, the client's end.
class TLSBridge {
 public:
  // The port is left at 0 for the kernel to choose, and getsockname finds out which it took. The
  // thread starts last, when the listener and address_ are ready.
  explicit TLSBridge(std::string target) : target_(std::move(target)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 16);
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: shutdown wakes the blocked accept, joining the acceptor means that no relay
  // can be added any more, and only then are the relays joined. Each of them ends when its client
  // or the server does, so tests declare the bridge before its clients, which are then closed
  // first.
  ~TLSBridge() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    for (auto& t : relays_) t.join();
  }

  const std::string& Address() const { return address_; }

 private:
  void AcceptLoop() {
    while (true) {
      int plain = ::accept(listener_, nullptr, nullptr);
      // A failing accept is the signal to stop, which the destructor brings about.
      if (plain < 0) return;
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, plain] { Relay(plain); });
    }
  }

  // Owns plain and closes it on each way out.
  void Relay(int plain) {
    // Offers HTTP/1.1 alone, because the raw client behind the bridge does not speak HTTP/2.
    TLSClient tls(target_, Options("localhost", {"http/1.1"}));
    if (tls.fd() < 0 || !tls.Handshake()) {
      ::close(plain);
      return;
    }
    bool plain_open = true;
    char buffer[16384];
    while (true) {
      // poll skips a negative descriptor. Once the client has stopped writing, its socket would
      // report the end again and again and keep the loop spinning.
      pollfd fds[2] = {{tls.fd(), POLLIN, 0}, {plain_open ? plain : -1, POLLIN, 0}};
      // Bytes already decrypted inside the SSL object no longer make the socket readable, so poll
      // is skipped while some are pending. The plain side then waits for a later round, as its
      // revents stay 0.
      if (SSL_pending(tls.ssl()) == 0 && ::poll(fds, 2, 20000) <= 0) break;
      if (SSL_pending(tls.ssl()) > 0 || fds[0].revents != 0) {
        int n = SSL_read(tls.ssl(), buffer, sizeof buffer);
        if (n > 0) {
          if (::send(plain, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        } else if (SSL_get_error(tls.ssl(), n) != SSL_ERROR_WANT_READ) {
          break;
        }
      }
      if (plain_open && fds[1].revents != 0) {
        ssize_t n = ::recv(plain, buffer, sizeof buffer, 0);
        if (n > 0) {
          if (!tls.Send({buffer, static_cast<size_t>(n)})) break;
        } else {
          // Sends the close_notify and goes on reading, so the answer to a client that closed its
          // sending side still gets through.
          SSL_shutdown(tls.ssl());
          plain_open = false;
        }
      }
    }
    ::shutdown(plain, SHUT_RDWR);
    ::close(plain);
  }

  std::string target_;
  std::string address_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  // Guarded by mu_; the threads are joined only in the destructor.
  std::vector<std::thread> relays_;
};

// What a request sees, for the handler's answers.
void Handle(ResponseWriter& w, Request& r) {
  if (r.path == "/hello") {
    (void)w.Write(r.tls ? "hello tls" : "hello plain");
  } else if (r.path == "/echo") {
    auto body = ReadAll(*r.body, 64 << 20);
    if (!body) {
      // A body that is cut short or stalls makes the read fail, and nothing has been written yet,
      // so the status can still be set.
      w.WriteHeader(400);
      return;
    }
    (void)w.Write(*body);
  } else if (r.path == "/count") {
    // Reads the body on demand, a small piece at a time.
    size_t total = 0;
    // Much smaller than the 300000 bytes the test sends, so the body takes at least 300 reads and
    // arrives in part while the handler is already at work.
    char piece[1000];
    while (true) {
      auto n = r.body->Read(piece, sizeof piece);
      if (!n) {
        w.WriteHeader(400);
        return;
      }
      // A successful read of 0 bytes marks the end of the body.
      if (*n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total));
  } else if (r.path == "/ignore") {
    (void)w.Write("ignored");
  } else if (r.path == "/stream") {
    w.Header().Set("Content-Type", "text/event-stream");
    for (int i = 0; i < 3; ++i) {
      (void)w.Write("data: " + std::to_string(i) + "\n\n");
      (void)w.Flush();
    }
  } else if (r.path == "/taken") {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    // The pointer is shared: the detached thread keeps its own copy, so the stream outlives this
    // handler.
    auto stream = TakeOverStream(w);
    if (!stream) return;
    (void)stream->Push("one\n");
    // The rest comes after the handler returned, from another thread.
    std::thread([stream] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)stream->Push("two\n");
      stream->Close();
    }).detach();
  } else if (r.path == "/big") {
    // 30 blocks of 100000 bytes make 3000000. No Content-Length is set, so the answer goes out
    // chunked.
    std::string block(100000, 'b');
    for (int i = 0; i < 30; ++i) (void)w.Write(block);
  } else {
    w.WriteHeader(404);
  }
}

// A server with a plain and a TLS listener, and three certificates whose differing names let a
// client tell which one it was given.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(64); }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(2));
  }

  // May be called again within a test to change the cache limit. The old server is shut down and
  // replaced, and both addresses change, so clients have to connect anew.
  void StartServer(size_t max_cached_contexts) {
    if (server_) server_->Shutdown(std::chrono::seconds(2));
    ServerOptions options;
    options.threads = 4;
    // One second is short enough for the tests to wait out stalled handshakes and bodies.
    options.read_header_timeout = std::chrono::seconds(1);
    options.read_timeout = std::chrono::seconds(1);
    server_ = std::make_unique<Server>(Handle, options);
    auto plain = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(plain) << plain.error().Message();
    plain_address_ = *plain;
    TLSOptions tls;
    tls.max_cached_contexts = max_cached_contexts;
    tls.get_certificate = [this](std::string_view name, bool acme) -> Result<TLSCertificatePtr> {
      {
        // Handshakes run on server threads while the test reads seen_, hence the lock. Each call
        // is recorded, including those that end in an error.
        std::lock_guard lock(mu_);
        seen_.emplace_back(std::string(name), acme);
      }
      // The challenge flag is looked at before the name, so an ACME handshake for "localhost"
      // still gets the challenge certificate.
      if (acme) return challenge_;
      // Plain comparison is enough, as the name arrives in lower case: a client that asks for
      // "OTHER.Test" is recorded as "other.test".
      if (name == "other.test") return other_;
      // A client that sends no server name shows up with an empty one.
      if (name == "localhost" || name.empty()) return localhost_;
      return Failf("no certificate for {}", name);
    };
    auto secure = server_->ListenTLS("127.0.0.1:0", std::move(tls));
    ASSERT_TRUE(secure) << secure.error().Message();
    tls_address_ = *secure;
    server_->Start();
  }

  // Gives the latest call, whichever connection made it, so it suits tests that do one handshake
  // at a time. "(none)" matches no expected name.
  std::pair<std::string, bool> LastSeen() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? std::pair<std::string, bool>{"(none)", false} : seen_.back();
  }

  TLSCertificatePtr localhost_ = SelfSigned("localhost");
  TLSCertificatePtr other_ = SelfSigned("other.test");
  TLSCertificatePtr challenge_ = SelfSigned("challenge");
  std::unique_ptr<Server> server_;
  std::string plain_address_, tls_address_;
  std::mutex mu_;
  std::vector<std::pair<std::string, bool>> seen_;
};

TEST_F(TLSServerTest, ServerNamePicksTheCertificateAndALPNThePreferredProtocol) {
  struct Case {
    std::string server_name;
    std::vector<std::string> alpn;
    std::string want_name, want_alpn, want_seen;
  };
  // "h2" wins although the client lists it second, so the server's preference decides. An offer
  // with nothing in common, like "spdy/3", selects no protocol, yet the handshake succeeds.
  const std::vector<Case> cases = {
      {"localhost", {"http/1.1"}, "localhost", "http/1.1", "localhost"},
      {"other.test", {"http/1.1", "h2"}, "other.test", "h2", "other.test"},
      {"OTHER.Test", {}, "other.test", "", "other.test"},
      {"", {"http/1.1"}, "localhost", "http/1.1", ""},
      {"localhost", {"spdy/3"}, "localhost", "", "localhost"},
      // acme-tls/1 beside another protocol is no challenge.
      {"localhost", {"acme-tls/1", "http/1.1"}, "localhost", "http/1.1", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name + " " + std::to_string(c.alpn.size()));
    TLSClient client(tls_address_, Options(c.server_name, c.alpn));
    ASSERT_TRUE(client.Handshake());
    EXPECT_EQ(client.PeerName(), c.want_name);
    EXPECT_EQ(client.SelectedALPN(), c.want_alpn);
    EXPECT_EQ(LastSeen(), std::make_pair(c.want_seen, false));
    if (c.want_alpn == "h2") continue;  // HTTP/2 has tests of its own
    // Connection: close makes the server end the connection after the answer; ReadToEnd would
    // otherwise go on waiting.
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    bool clean = false;
    std::string answer = client.ReadToEnd(&clean);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello tls")) << answer;
    EXPECT_TRUE(clean) << "the answer ends with a close_notify";
  }
  EXPECT_EQ(test::Fetch(plain_address_, "GET", "/hello").body, "hello plain");
}

TEST_F(TLSServerTest, RefusedHandshakesEndWithAnAlert) {
  struct Case {
    std::string name;
    ClientOptions options;
    // The reason OpenSSL reports on the client's side for the alert it received.
    int want_reason;
  };
  // The failing callback is tried with TLS 1.3 and 1.2, and the client must see the same alert in
  // both.
  const std::vector<Case> cases = {
      {"TLS 1.1", Options("localhost", {}, TLS1_1_VERSION), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION},
      {"TLS 1.0", Options("localhost", {}, TLS1_VERSION), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION},
      {"failing callback", Options("unknown.test"), SSL_R_TLSV1_ALERT_INTERNAL_ERROR},
      {"failing callback, TLS 1.2", Options("unknown.test", {}, TLS1_2_VERSION),
       SSL_R_TLSV1_ALERT_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSClient client(tls_address_, c.options);
    EXPECT_FALSE(client.Handshake());
    EXPECT_EQ(client.ErrorReason(), c.want_reason)
        << ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, client.ErrorReason()));
    char byte;
    // Reads below OpenSSL, straight from the socket: 0 is an orderly end, while a reset or a
    // timeout would give -1.
    EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0) << "the server closed the connection";
  }
  // A refused handshake must not keep the next client from getting through.
  TLSClient after(tls_address_, Options("localhost"));
  EXPECT_TRUE(after.Handshake());
}

TEST_F(TLSServerTest, ACMETLSALPNHandshakeGetsTheChallengeCertificateAndNoHTTP) {
  TLSClient client(tls_address_, Options("localhost", {"acme-tls/1"}));
  ASSERT_TRUE(client.Handshake());
  EXPECT_EQ(LastSeen(), std::make_pair(std::string("localhost"), true));
  EXPECT_EQ(client.PeerName(), "challenge");
  EXPECT_EQ(client.SelectedALPN(), "acme-tls/1");
  // The result is not checked, because the server may already have closed the connection; what
  // counts is that nothing comes back.
  client.Send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  bool clean = false;
  EXPECT_EQ(client.ReadToEnd(&clean), "");
}

TEST_F(TLSServerTest, HTTPOverTLSWorksLikePlainHTTP) {
  // Declared before the clients, so they are closed by the time its destructor joins the relays.
  TLSBridge bridge(tls_address_);
  RawClient client(bridge.Address());
  ASSERT_TRUE(client.connected());

  client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "hello tls");

  client.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // "hello tls" has 9 characters.
  EXPECT_EQ(client.Read(/*head_request=*/true).Header("Content-Length"), "9");

  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  EXPECT_EQ(client.Read().body, "hello, world");

  // Pipelined, and a body the handler leaves unread is skipped.
  client.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  // The three answers must come in the order of the requests, and the five unread bytes must not
  // be taken for the start of the second.
  EXPECT_EQ(client.Read().body, "ignored");
  EXPECT_EQ(client.Read().body, "one");
  EXPECT_EQ(client.Read().status, 404);

  client.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto stream = client.Read();
  EXPECT_EQ(stream.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(stream.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  auto big = client.Read();
  EXPECT_EQ(big.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big.body, std::string(3000000, 'b'));

  {
    // Uses a connection of its own, since the server closes one whose stream was taken over, and
    // the client above is still needed.
    RawClient streamed(bridge.Address());
    streamed.Send("GET /taken HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(streamed.Read().body, "one\ntwo\n");
  }

  // The body is read as the handler asks for it, while the client is still sending it.
  const std::string body(300000, 'x');
  client.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n");
  // 300000 bytes go out in five pieces, four of 70000 and a last one of 20000.
  for (size_t at = 0; at < body.size(); at += 70000) client.Send(body.substr(at, 70000));
  EXPECT_EQ(client.Read().body, "300000");

  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.Read().status, 100);
  client.Send("data");
  EXPECT_EQ(client.Read().body, "data");

  client.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.Read().status, 200);
  // The server's end of the TLS connection reaches the client as the bridge closing the plain one.
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(TLSServerTest, LimitsAndBadInputCloseTheConnection) {
  TLSBridge bridge(tls_address_);
  struct Case {
    std::string name, request;
    int want_status;  // 0: closed without an answer
    bool close_write = false;
  };
  const std::vector<Case> cases = {
      {"not HTTP", "THIS IS NOT HTTP\r\n\r\n", 400},
      {"body cut short", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nten", 400,
       true},
      {"body past the read deadline", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nslow",
       400},
      {"bad chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(bridge.Address());
    client.Send(c.request);
    // The bridge passes this on as a close_notify, so the server learns that the other 97 bytes
    // will not come.
    if (c.close_write) client.CloseWrite();
    auto r = client.Read();
    // A close without an answer passes too; the status counts only when an answer arrived whole.
    if (r.ok) {
      EXPECT_EQ(r.status, c.want_status);
    }
    EXPECT_TRUE(client.ClosedByServer());
  }

  // A client that stalls in the handshake is cut at the head read time.
  RawClient stalled(tls_address_);
  // The length is given because the bytes include NULs, at which a plain literal would stop. They
  // begin a handshake that never goes on.
  stalled.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  EXPECT_TRUE(stalled.ClosedByServer());
  // Sends nothing at all, and the same limit applies.
  RawClient silent(tls_address_);
  EXPECT_TRUE(silent.ClosedByServer());

  TLSClient after(tls_address_, Options("localhost"));
  EXPECT_TRUE(after.Handshake());
}

TEST_F(TLSServerTest, ShutdownEndsTLSConnectionsWithACloseNotify) {
  TLSClient client(tls_address_, Options("localhost"));
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buffer[4096];
  std::string answer;
  // The answer is read to its end, so that whatever arrives after the shutdown can be told apart
  // from it.
  while (!answer.ends_with("hello tls")) {
    int n = SSL_read(client.ssl(), buffer, sizeof buffer);
    // WANT_READ can come from a session ticket arriving ahead of the answer, so it only means
    // another try.
    if (n <= 0 && SSL_get_error(client.ssl(), n) == SSL_ERROR_WANT_READ) continue;
    ASSERT_GT(n, 0);
    answer.append(buffer, static_cast<size_t>(n));
  }
  TLSClient handshaking(tls_address_, Options("localhost"));  // connected, no hello yet
  server_->Shutdown(std::chrono::seconds(2));
  bool clean = false;
  // Nothing but the close_notify may follow the answer that was already read.
  EXPECT_EQ(client.ReadToEnd(&clean), "");
  EXPECT_TRUE(clean);
  // A connection still waiting for its handshake is ended by the shutdown as well.
  EXPECT_FALSE(handshaking.Handshake());
  EXPECT_EQ(Connect(tls_address_), -1);
}

TEST_F(TLSServerTest, ContextsAreCachedPerCertificateWithinTheLimit) {
  // Each call is a complete connection that is closed again when the lambda returns.
  auto handshake = [this](const std::string& name) {
    TLSClient client(tls_address_, Options(name));
    EXPECT_TRUE(client.Handshake()) << name;
    EXPECT_EQ(client.PeerName(), name);
  };
  // The cache holds one reference to each certificate it keeps a context for.
  const long localhost_base = localhost_.use_count();
  // Both counts are taken before the first handshake, when the cache cannot hold a reference yet.
  const long other_base = other_.use_count();
  // Alternating between the names shows that repeated use adds nothing: after three handshakes
  // each, either count is up by just one.
  for (int i = 0; i < 3; ++i) {
    handshake("localhost");
    handshake("other.test");
  }
  EXPECT_EQ(localhost_.use_count(), localhost_base + 1);
  EXPECT_EQ(other_.use_count(), other_base + 1);

  // With a limit of 1, "other.test" pushes out "localhost" and stays, so the counts end at base
  // and base + 1. With a limit of 0 nothing is kept and both end at base.
  for (size_t limit : {size_t{1}, size_t{0}}) {
    SCOPED_TRACE(limit);
    // Replacing the server must also release what the old cache held, or the counts below would
    // include it.
    StartServer(limit);
    handshake("localhost");
    handshake("other.test");
    handshake("other.test");
    EXPECT_EQ(localhost_.use_count(), localhost_base);
    EXPECT_EQ(other_.use_count(), other_base + (limit == 1 ? 1 : 0));
  }
}

TEST(TLSCertificateTest, FromPEM) {
  auto a = SelfSigned("a.test");
  auto b = SelfSigned("b.test");
  const std::string a_cert = ToPEM(a->chain[0].get());
  const std::string a_key = ToPEM(a->key.get());
  const std::string b_cert = ToPEM(b->chain[0].get());

  // The two certificates are unrelated, so this also shows that FromPEM keeps the order of the
  // text and does not ask that one has issued the other.
  auto loaded = TLSCertificate::FromPEM(a_cert + b_cert, a_key);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ((*loaded)->chain.size(), 2u);
  EXPECT_EQ(X509_cmp((*loaded)->chain[0].get(), a->chain[0].get()), 0);
  EXPECT_EQ(X509_cmp((*loaded)->chain[1].get(), b->chain[0].get()), 0);

  struct Case {
    std::string name, chain, key;
  };
  // Each entry spoils one thing in a pair that is otherwise in order, and must come back as an
  // error, not as an exception.
  const std::vector<Case> bad = {
      {"key of another certificate", b_cert, a_key},
      {"no certificate", "", a_key},
      {"no key", a_cert, ""},
      {"garbage", "-----BEGIN CERTIFICATE-----\nzz\n-----END CERTIFICATE-----\n", a_key},
      {"truncated key", a_cert, a_key.substr(0, a_key.size() / 2)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TLSCertificate::FromPEM(c.chain, c.key));
  }
}

TEST(TLSExtensionTest, ParsersTakeValidExtensionsAndRefuseEveryTruncation) {
  // The name of type 0 after an entry of another type.
  const std::string sni_second("\x00\x0a\x01\x00\x01z\x00\x00\x03\x61\x62\x63", 12);
  // The leading length counts what follows it: (1 + 2) + (1 + 8) = 12, or 0x0c, and with its own
  // two bytes the string has 14.
  const std::string alpn("\x00\x0c\x02h2\x08http/1.1", 14);

  // The name is expected back in lower case and without its final dot.
  const std::string sni_ok("\x00\x0d\x00\x00\x0aLocalHost.", 15);
  auto name = ParseServerNameExtension(sni_ok);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "localhost");
  name = ParseServerNameExtension(sni_second);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "abc");
  auto protocols = ParseALPNExtension(alpn);
  ASSERT_TRUE(protocols) << protocols.error().Message();
  EXPECT_EQ(*protocols, (std::vector<std::string>{"h2", "http/1.1"}));

  for (const std::string& valid : {sni_ok, sni_second}) {
    // Tries each shorter prefix, from the empty string to one byte less than the whole. The
    // lengths inside then promise more than is there, and the parser must notice this instead of
    // reading on.
    for (size_t n = 0; n < valid.size(); ++n) {
      EXPECT_FALSE(ParseServerNameExtension(valid.substr(0, n))) << n;
    }
  }
  for (size_t n = 0; n < alpn.size(); ++n) EXPECT_FALSE(ParseALPNExtension(alpn.substr(0, n)));

  // The lengths in these are consistent, so it is the name itself that has to be refused.
  const std::vector<std::string> bad_names = {
      std::string("\x00\x05\x00\x00\x02\x61\x00", 7),  // NUL in the name
      std::string("\x00\x04\x00\x00\x01.", 6),         // nothing but the dot
      std::string("\x00\x03\x00\x00\x00", 5),          // empty
  };
  for (const auto& bad : bad_names) EXPECT_FALSE(ParseServerNameExtension(bad));
  EXPECT_FALSE(ParseALPNExtension(std::string("\x00\x01\x00", 3)));  // empty protocol
}

}  // namespace
}  // namespace kd::http
