// The client secret of Sign in with Apple: a JWT that must verify with the public half of the
// key it was signed with, in both PEM forms Apple's keys come in.
#include "tools/auth/apple_secret.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/json/parse.hpp>

#include "tools/acme/crypto.h"
#include "tools/security/base64.h"

namespace kd::auth {
namespace {

using security::Base64Decode;
using security::Base64Encoding;

// The key is written to a memory BIO and read back as text. The traditional form of an EC key
// starts with BEGIN EC PRIVATE KEY, the other one is PKCS#8 and starts with BEGIN PRIVATE KEY.
std::string PEMOf(EVP_PKEY* key, bool traditional) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns these bytes and does not end them with a null, so they are copied by size before
  // `bio` is freed on return.
  return std::string(data, static_cast<size_t>(size));
}

boost::json::value DecodedJSON(std::string_view segment) {
  auto bytes = Base64Decode(segment, Base64Encoding::kRawURL);
  // A segment that does not decode is recorded as a failure and becomes a JSON null, so the helper
  // never reads an empty result.
  EXPECT_TRUE(bytes);
  return bytes ? boost::json::parse(*bytes) : boost::json::value();
}

TEST(AppleClientSecretTest, IsAnES256TokenOfTheClient) {
  auto key = acme::GenerateP256Key();
  ASSERT_TRUE(key);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  for (const bool traditional : {false, true}) {
    const std::string pem = PEMOf(key->get(), traditional);
    SCOPED_TRACE(pem.substr(0, pem.find('\n')));
    // Blanks and line breaks around the PEM text must not matter.
    auto secret = AppleClientSecret("com.example.app", "TEAM123", "KEY456", "\n  " + pem + "  \n",
                                    std::chrono::hours(1), now);
    ASSERT_TRUE(secret) << secret.error().Message();

    const size_t first = secret->find('.');
    const size_t last = secret->rfind('.');
    ASSERT_NE(first, last);
    EXPECT_EQ(DecodedJSON(secret->substr(0, first)),
              boost::json::parse(R"({"alg":"ES256","kid":"KEY456","typ":"JWT"})"));
    // The lifetime is added to the issue time: 1700000000 + 3600 = 1700003600. Parsed values are
    // compared, so the order of the members is free.
    EXPECT_EQ(DecodedJSON(secret->substr(first + 1, last - first - 1)),
              boost::json::parse(R"({"aud":"https://appleid.apple.com","sub":"com.example.app",)"
                                 R"("iss":"TEAM123","iat":1700000000,"exp":1700003600})"));
    auto signature = Base64Decode(secret->substr(last + 1), Base64Encoding::kRawURL);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 64u);  // r||s, not DER
    // The signature covers the header, the first dot and the payload, which is all the text before
    // the last dot.
    EXPECT_TRUE(acme::VerifyES256(*key, secret->substr(0, last), *signature));
  }
}

TEST(AppleClientSecretTest, RefusesKeysThatAreNotP256) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  // The first text is no PEM at all, the second a well-formed key of another type; both must end
  // in the same error.
  for (const std::string& pem : {std::string("not a key"), PEMOf(rsa.get(), false)}) {
    auto secret = AppleClientSecret("c", "t", "k", pem, std::chrono::hours(1));
    ASSERT_FALSE(secret);
    EXPECT_NE(secret.error().Message().find("invalid Apple private key"), std::string::npos)
        << secret.error().Message();
  }
}

}  // namespace
}  // namespace kd::auth
