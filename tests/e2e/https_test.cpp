// `keldra serve <domain>` with HTTPS: the certificate is obtained on the first handshake from a
// real ACME server (pebble on loopback, http-01 validated on the plain listener), and plain HTTP
// is redirected to HTTPS.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include "support/pebble.h"
#include "support/raw_client.h"
#include "support/test_support.h"

namespace kd {
namespace {

struct TLSAnswer {
  bool handshake = false;
  std::string response;   // the raw HTTP answer
  bool verified = false;  // the chain leads to the given root and names the host
};

// One HTTPS request with SNI host to 127.0.0.1:port, checking the certificate against root_pem.
TLSAnswer GetOverTLS(int port, const std::string& host, const std::string& target,
                     const std::string& root_pem) {
  TLSAnswer answer;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  while (X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, root);
    X509_free(root);
  }
  BIO_free(bio);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // checked below, after the handshake

  test::RawClient tcp("127.0.0.1:" + std::to_string(port), std::chrono::seconds(60));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.fd());
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  if (SSL_connect(ssl) == 1) {
    answer.handshake = true;
    answer.verified = SSL_get_verify_result(ssl) == X509_V_OK;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.response.append(buffer, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return answer;
}

class HttpsE2E : public test::PebbleFixture {};

TEST_F(HttpsE2E, CertificateFromTheAuthorityAndRedirectFromHttp) {
  const int http_port = test::FreePort();
  const int https_port = test::FreePort();
  StartPebble(http_port);
  test::TempDir cwd;
  test::Child server(
      {test::KeldraBinary(), "serve", "test.example", "--http",
       "127.0.0.1:" + std::to_string(http_port), "--https",
       "127.0.0.1:" + std::to_string(https_port)},
      {"PATH=/usr/bin:/bin", "HOME=/tmp", "KELDRA_ACME_DIRECTORY_URL=" + directory_url_,
       "KELDRA_ACME_CA_FILE=" + ca_file_},
      cwd.path());
  ASSERT_TRUE(test::WaitFor([&] {
    return server.Stdout().find("Server started at") != std::string::npos;
  })) << server.Stderr();
  EXPECT_NE(server.Stdout().find("https://test.example"), std::string::npos);

  // Plain HTTP goes to HTTPS.
  auto plain = test::Fetch("127.0.0.1:" + std::to_string(http_port), "GET", "/api/health?x=1");
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.Header("Location"), "https://127.0.0.1/api/health?x=1");

  const std::string root = PebbleRoot();
  auto answer = GetOverTLS(https_port, "test.example", "/api/health", root);
  ASSERT_TRUE(answer.handshake) << server.Stderr();
  EXPECT_TRUE(answer.verified);
  EXPECT_NE(answer.response.find("HTTP/1.1 200"), std::string::npos) << answer.response;
  EXPECT_NE(answer.response.find("{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}"),
            std::string::npos);
  // The www name is allowed too, and redirected to the bare one.
  auto www = GetOverTLS(https_port, "www.test.example", "/api/health", root);
  ASSERT_TRUE(www.handshake) << server.Stderr();
  EXPECT_NE(www.response.find("HTTP/1.1 307"), std::string::npos) << www.response;
  EXPECT_NE(www.response.find("Location: https://test.example/api/health"), std::string::npos);
  // A name outside the list gets no certificate.
  EXPECT_FALSE(GetOverTLS(https_port, "other.example", "/", root).handshake);

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace kd
