#include "tools/acme/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>

#include "tools/security/base64.h"

namespace kd::acme {
namespace {

namespace json = boost::json;
using security::Base64Decode;
using security::Base64Encode;
using security::Base64Encoding;

// The EC key of RFC 7515, appendix A.3.
const json::object kRFCKey{{"kty", "EC"},
                           {"crv", "P-256"},
                           {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                           {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};

std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

TEST(JWKThumbprintTest, KnownVectorsAndErrors) {
  // RFC 7638, section 3.1; members other than the required ones do not count.
  json::object rsa{
      {"kty", "RSA"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1"
       "L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4"
       "QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91Cb"
       "OpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-c"
       "sFCur-kEgU8awapJzKnqDKgw"},
      {"e", "AQAB"},
      {"alg", "RS256"},
      {"kid", "2011-04-29"}};
  auto thumbprint = JWKThumbprint(rsa);
  ASSERT_TRUE(thumbprint) << thumbprint.error().Message();
  EXPECT_EQ(*thumbprint, "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");

  // An EC key hashes exactly {"crv","kty","x","y"} in that order, without spaces.
  auto ec = JWKThumbprint(kRFCKey);
  ASSERT_TRUE(ec);
  std::string canonical =
      R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
  EXPECT_EQ(*ec, Base64Encode(Sha256(canonical), Base64Encoding::kRawURL));

  for (const json::object& bad : {json::object{{"kty", "EC"}, {"crv", "P-256"}, {"x", "a"}},
                                  json::object{{"kty", "oct"}, {"k", "a"}},
                                  json::object{{"kty", "RSA"}, {"n", "a"}, {"e", 3}}}) {
    EXPECT_FALSE(JWKThumbprint(bad)) << json::serialize(bad);
  }
}

TEST(ES256Test, VerifiesTheRFCSignatureAndSignsInRawForm) {
  auto key = P256KeyFromJWK(kRFCKey);
  ASSERT_TRUE(key) << key.error().Message();
  // RFC 7515, appendix A.3.1: the signing input and its signature.
  std::string input =
      "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxl"
      "LmNvbS9pc19yb290Ijp0cnVlfQ";
  auto rfc_signature = Base64Decode(
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q",
      Base64Encoding::kRawURL);
  ASSERT_TRUE(rfc_signature);
  EXPECT_TRUE(VerifyES256(*key, input, *rfc_signature));
  EXPECT_FALSE(VerifyES256(*key, input + "x", *rfc_signature));

  EXPECT_EQ(*PublicJWK(*key), kRFCKey);

  // A private scalar that belongs to another point is refused.
  json::object mismatched = kRFCKey;
  mismatched["d"] = "jpsQnnGQmL-YBIffH1136cLNXX1IzqzKpTHXVbnYbEg";
  EXPECT_FALSE(P256KeyFromJWK(mismatched));

  // Our own signatures are 64 raw bytes that verify with the public key rebuilt from its JWK.
  auto generated = GenerateP256Key();
  ASSERT_TRUE(generated);
  auto public_jwk = PublicJWK(*generated);
  ASSERT_TRUE(public_jwk);
  auto public_key = P256KeyFromJWK(*public_jwk);
  ASSERT_TRUE(public_key);
  for (int i = 0; i < 20; ++i) {  // a short r or s must still be padded to 32 bytes
    std::string data = "message " + std::to_string(i);
    auto signature = SignES256(*generated, data);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 64u);
    EXPECT_TRUE(VerifyES256(*public_key, data, *signature));
  }
  EXPECT_FALSE(VerifyES256(*public_key, "data", std::string(63, 'a')));
}

TEST(JWSTest, CarriesJWKOrKidAndASignatureOverProtectedAndPayload) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  struct Case {
    std::string kid;
    std::string payload;
  };
  for (const Case& c : {Case{"", R"({"termsOfServiceAgreed":true})"},
                        Case{"https://ca.test/acct/7", ""}, Case{"https://ca.test/acct/7", "{}"}}) {
    auto jws = SignJWS(*key, c.kid, "nonce-1", "https://ca.test/new", c.payload);
    ASSERT_TRUE(jws) << jws.error().Message();
    json::object message = json::parse(*jws).as_object();
    ASSERT_EQ(message.size(), 3u);
    std::string protected_b64(message.at("protected").as_string());
    std::string payload_b64(message.at("payload").as_string());
    std::string signature_b64(message.at("signature").as_string());
    for (const std::string& segment : {protected_b64, payload_b64, signature_b64}) {
      EXPECT_EQ(segment.find_first_of("=+/"), std::string::npos) << segment;
    }
    json::object header =
        json::parse(*Base64Decode(protected_b64, Base64Encoding::kRawURL)).as_object();
    EXPECT_EQ(header.at("alg"), "ES256");
    EXPECT_EQ(header.at("nonce"), "nonce-1");
    EXPECT_EQ(header.at("url"), "https://ca.test/new");
    PKey verifier;
    if (c.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      auto embedded = P256KeyFromJWK(header.at("jwk").as_object());
      ASSERT_TRUE(embedded);
      verifier = *embedded;
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header.at("kid").as_string(), c.kid);
      verifier = *key;
    }
    EXPECT_EQ(*Base64Decode(payload_b64, Base64Encoding::kRawURL), c.payload);
    auto signature = Base64Decode(signature_b64, Base64Encoding::kRawURL);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(VerifyES256(verifier, protected_b64 + "." + payload_b64, *signature));
  }
}

TEST(KeyPEMTest, RoundTripsAndRejectsGarbage) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto pem = PrivateKeyToPEM(*key);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----"));
  auto back = PrivateKeyFromPEM(*pem);
  ASSERT_TRUE(back);
  EXPECT_EQ(*PublicJWK(*back), *PublicJWK(*key));
  EXPECT_FALSE(PrivateKeyFromPEM("not a key"));
  EXPECT_EQ(KeyAuthorization("tok", "thumb"), "tok.thumb");
}

TEST(CSRTest, ParsesBackWithNamesAndValidSignature) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key);
  auto der = CreateCSR(*key, {"a.example.com", "b.example.com"});
  ASSERT_TRUE(der) << der.error().Message();
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(EVP_PKEY_eq(public_key, key->get()), 1);
  EXPECT_EQ(X509_REQ_verify(req, public_key), 1);

  char common_name[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, common_name,
                            sizeof(common_name));
  EXPECT_STREQ(common_name, "a.example.com");
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
  ASSERT_NE(extensions, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    auto* general_names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int j = 0; j < sk_GENERAL_NAME_num(general_names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(general_names, j);
      ASSERT_EQ(name->type, GEN_DNS);
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
    }
    GENERAL_NAMES_free(general_names);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(req);

  EXPECT_FALSE(CreateCSR(*key, {}));
}

TEST(TLSALPNCertificateTest, CarriesTheCriticalIdentifierAndTheOnlyName) {
  std::string key_auth = "token-abc.thumbprint-xyz";
  auto cert = TLSALPNChallengeCertificate("alpn.example.com", key_auth);
  ASSERT_TRUE(cert) << cert.error().Message();
  // Read back from its PEM form, as the TLS layer would get it.
  auto parsed = ParseCertificatesPEM(cert->chain_pem);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  X509* x509 = parsed->front().get();
  EXPECT_EQ(X509_verify(x509, cert->key.get()), 1);  // self-signed with its own key
  EXPECT_EQ(CertificateDNSNames(x509), std::vector<std::string>{"alpn.example.com"});

  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int index = X509_get_ext_by_OBJ(x509, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(index, 0);
  X509_EXTENSION* ext = X509_get_ext(x509, index);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    ASN1_STRING_length(data));
  EXPECT_EQ(value, std::string("\x04\x20", 2) + Sha256(key_auth));

  auto now = std::chrono::system_clock::now();
  EXPECT_LT(cert->not_before, now);
  EXPECT_GT(cert->not_after, now);
}

TEST(LoadCertificateTest, ChecksTheKeyAndTheText) {
  auto cert = TLSALPNChallengeCertificate("one.example.com", "k");
  auto other = TLSALPNChallengeCertificate("two.example.com", "k");
  ASSERT_TRUE(cert && other);
  // One text holding the key and the chain serves as both.
  auto combined = LoadCertificate(cert->key_pem + cert->chain_pem, cert->key_pem + cert->chain_pem);
  ASSERT_TRUE(combined) << combined.error().Message();
  EXPECT_EQ(combined->chain_pem, cert->chain_pem);
  EXPECT_EQ(combined->not_after, cert->not_after);

  EXPECT_FALSE(LoadCertificate(cert->chain_pem, other->key_pem));
  EXPECT_FALSE(LoadCertificate("no certificate here", cert->key_pem));
  EXPECT_FALSE(LoadCertificate(cert->chain_pem, "no key here"));
  auto two = ParseCertificatesPEM(cert->chain_pem + "junk between\n" + other->chain_pem);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace kd::acme
