/*
 * Builds and signs a compact JWT. The PEM key is loaded and its curve checked before anything is
 * assembled; header and claims are then serialized, encoded and joined, and the signature over
 * that exact text is appended. Errors from loading or signing are returned to the caller.
 */
#include "tools/auth/apple_secret.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "tools/acme/crypto.h"
#include "tools/security/base64.h"
#include "tools/strings/strings.h"

namespace kd::auth {
namespace {

using security::Base64Encode;
using security::Base64Encoding;

// A key without a group name, such as RSA, makes the lookup fail and counts as no match.
// "prime256v1" is OpenSSL's name for P-256. Clearing the error queue keeps that failure from
// surfacing in a later OpenSSL call.
bool IsP256(EVP_PKEY* key) {
  char group[64] = {};
  const bool p256 = EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                   sizeof(group), nullptr) == 1 &&
                    std::string_view(group) == "prime256v1";
  ERR_clear_error();
  return p256;
}

}  // namespace

Result<std::string> AppleClientSecret(std::string_view client_id, std::string_view team_id,
                                      std::string_view key_id, std::string_view private_key_pem,
                                      std::chrono::seconds duration,
                                      std::chrono::system_clock::time_point now) {
  // The PEM reader accepts both the PKCS#8 and the older "EC PRIVATE KEY" form.
  auto key = acme::PrivateKeyFromPEM(strings::TrimUnicodeSpace(private_key_pem));
  if (!key) return Failf("invalid Apple private key: {}", key.error().Message());
  if (!IsP256(key->get())) return Fail("invalid Apple private key: not a P-256 EC key");

  // With now at 1000.9 s and a duration of 300 s, iat is 1000 and exp is 1300.
  const int64_t iat = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const boost::json::object header{{"alg", "ES256"}, {"kid", key_id}, {"typ", "JWT"}};
  const boost::json::object claims{{"aud", "https://appleid.apple.com"},
                                   {"sub", client_id},
                                   {"iss", team_id},
                                   {"iat", iat},
                                   {"exp", iat + duration.count()}};
  std::string token = Base64Encode(boost::json::serialize(header), Base64Encoding::kRawURL) + "." +
                      Base64Encode(boost::json::serialize(claims), Base64Encoding::kRawURL);
  // The signature covers the encoded text, so token must not change between here and the return.
  auto signature = acme::SignES256(*key, token);
  if (!signature) return Fail(signature.error());
  return token + "." + Base64Encode(*signature, Base64Encoding::kRawURL);
}

}  // namespace kd::auth
