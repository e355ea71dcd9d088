/*
 * Checks an OpenID Connect id_token and returns its claims. ParseIdToken splits the token, checks
 * the time, audience and issuer claims, and then, when a key set URL is given, fetches the keys
 * and verifies the RSA signature. The local checks come first, so a token they reject costs no
 * network request. The split parts keep a view into the token text, which must stay alive until
 * the signature is verified. CheckClaims uses the leeway in its IdTokenCheck, while IdTokenLeeway
 * reads one from the environment.
 */
#include "tools/auth/id_token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "tools/http/client.h"
#include "tools/security/base64.h"
#include "tools/security/openssl_owners.h"

namespace kd::auth {
namespace {

namespace json = boost::json;
using security::Base64Decode;
using security::Base64Encoding;

using security::BnPtr;
using security::MdCtxPtr;
using security::ParamBldPtr;
using security::ParamPtr;
using security::PKeyCtxPtr;
using security::PKeyPtr;

constexpr std::string_view kInvalid = "the parsed id_token is invalid";
// Smaller RSA keys can be factored; no provider publishes them.
constexpr int kMinRSABits = 2048;

// signed_part points into the token passed to Split, so that text must outlive this struct; the
// other members own their data.
struct Parts {
  json::object header;
  json::object claims;
  std::string signature;
  std::string_view signed_part;  // header "." claims
};

Result<json::object> DecodeObject(std::string_view segment, std::string_view what) {
  auto bytes = Base64Decode(segment, Base64Encoding::kRawURL);
  if (!bytes) return Failf("invalid id_token: could not base64 decode the {}", what);
  boost::system::error_code ec;
  json::value value = json::parse(*bytes, ec);
  if (ec || !value.is_object()) return Failf("invalid id_token: the {} is not a JSON object", what);
  return std::move(value.as_object());
}

Result<Parts> Split(std::string_view token) {
  const size_t first = token.find('.');
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the claims have length 3 - 1
  // - 1 = 1; "a.b" and "a.b.c.d" are refused.
  const size_t second = first == token.npos ? token.npos : token.find('.', first + 1);
  if (second == token.npos || token.find('.', second + 1) != token.npos) {
    return Fail("invalid id_token: a token has three segments");
  }
  Parts parts;
  auto header = DecodeObject(token.substr(0, first), "header");
  if (!header) return Fail(header.error());
  auto claims = DecodeObject(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return Fail(claims.error());
  auto signature = Base64Decode(token.substr(second + 1), Base64Encoding::kRawURL);
  if (!signature) return Fail("invalid id_token: could not base64 decode the signature");
  parts.header = std::move(*header);
  parts.claims = std::move(*claims);
  parts.signature = std::move(*signature);
  // The signature covers the encoded text as received; serializing the parsed objects again could
  // give other bytes.
  parts.signed_part = token.substr(0, second);
  return parts;
}

// A missing member and one that is not a string both give "", so callers treat them alike.
std::string TextOf(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : "";
}

// A text in double quotes, with the escapes of JSON.
std::string Quoted(std::string_view text) { return json::serialize(json::string(text)); }

// A numeric date in whole Unix seconds (integer or fractional), or nothing for another value.
std::optional<int64_t> NumericDate(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    // Values above the int64 range are clamped, which keeps a huge date in the far future instead
    // of wrapping to a negative one.
    return value.get_uint64() > static_cast<uint64_t>(INT64_MAX)
               ? INT64_MAX
               : static_cast<int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double d = std::floor(value.get_double());
    if (!std::isfinite(d)) return std::nullopt;
    // 2^63 is one more than INT64_MAX and converting it would be undefined, hence >=; -2^63 is
    // exactly INT64_MIN, hence < in the next test.
    if (d >= 0x1p63) return INT64_MAX;
    if (d < -0x1p63) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The claim may be one string or an array of them; array elements that are not strings are passed
// over. The comparison is exact.
bool HasAudience(const json::object& claims, std::string_view client_id) {
  const json::value* aud = claims.if_contains("aud");
  if (!aud) return false;
  if (aud->is_string()) return aud->get_string() == client_id;
  if (!aud->is_array()) return false;
  for (const json::value& one : aud->get_array()) {
    if (one.is_string() && one.get_string() == client_id) return true;
  }
  return false;
}

// The first broken rule decides the message. With now at 1000 and a leeway of 300, an iat up to
// 1300 and an exp from 700 on are accepted. A missing iat passes; a missing exp fails when
// RequireExpiry is set.
Result<> CheckClaims(const json::object& claims, const IdTokenCheck& check) {
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(check.Now.time_since_epoch()).count();
  const int64_t leeway = check.Leeway.count();

  if (const json::value* iat = claims.if_contains("iat")) {
    const auto at = NumericDate(*iat);
    if (!at) return Fail("invalid id_token: iat is not a numeric date");
    if (*at > now + leeway) return Fail("the id_token was issued in the future");
  }
  if (!HasAudience(claims, check.ClientId)) {
    return Fail("the id_token audience does not contain the client id");
  }
  if (const json::value* exp = claims.if_contains("exp")) {
    const auto at = NumericDate(*exp);
    if (!at) return Fail("invalid id_token: exp is not a numeric date");
    // Subtracting from now keeps a far future exp from overflowing.
    if (*at < now - leeway) return Fail("the id_token has expired");
  } else if (check.RequireExpiry) {
    return Fail("the id_token has no expiry (exp)");
  }
  // An empty issuer list turns this check off. Otherwise a missing iss reads as "", which passes
  // only if the list contains it.
  if (!check.Issuers.empty()) {
    const std::string iss = TextOf(claims, "iss");
    if (std::find(check.Issuers.begin(), check.Issuers.end(), iss) == check.Issuers.end()) {
      std::string list;
      for (const std::string& one : check.Issuers) list += (list.empty() ? "" : " ") + one;
      return Failf("iss must be one of [{}], got {}", list, Quoted(iss));
    }
  }
  return {};
}

// The bytes of a Base64-URL member of a key ("n", "e"); a padded text is accepted too.
std::optional<std::string> KeyBytes(const json::object& jwk, std::string_view name) {
  std::string text = TextOf(jwk, name);
  while (!text.empty() && text.back() == '=') text.pop_back();
  auto bytes = Base64Decode(text, Base64Encoding::kRawURL);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

Result<PKeyPtr> RSAPublicKey(const json::object& jwk) {
  if (TextOf(jwk, "kty") != "RSA") return Fail("the jwk is not an RSA key");
  const auto n = KeyBytes(jwk, "n");
  const auto e = KeyBytes(jwk, "e");
  if (!n || !e) return Fail("the jwk has no valid RSA modulus (n) and exponent (e)");
  const auto number = [](const std::string& bytes) {
    // The bytes are taken as big-endian: 01 00 01 gives 65537.
    return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr));
  };
  BnPtr modulus = number(*n);
  BnPtr exponent = number(*e);
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    ERR_clear_error();
    return Fail("could not build the jwk's RSA key");
  }
  // The builder keeps pointers to the big numbers until this call, so modulus and exponent must
  // still be alive here.
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return Fail("could not build the jwk's RSA key");
  }
  // Ownership is taken before the size check, so the early return frees the key.
  PKeyPtr owned(key);
  if (EVP_PKEY_get_bits(key) < kMinRSABits) return Fail("the jwk's RSA key is too small");
  return owned;
}

// The digest of an RSA signature algorithm; null for every other algorithm ("none", HMAC, ...).
const EVP_MD* RSADigest(std::string_view alg) {
  // The names are matched exactly, so "PS256" or "rs256" gives null too.
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// A setup failure and a wrong signature both give false. The error queue is cleared either way, so
// nothing is left for a later OpenSSL call to report.
bool VerifyRSA(EVP_PKEY* key, const EVP_MD* digest, std::string_view data,
               std::string_view signature) {
  MdCtxPtr md(EVP_MD_CTX_new());
  const bool ok =
      md && EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key) == 1 &&
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Nothing is cached here, so each call goes through http::Send. An error status puts the answer's
// body in the message.
Result<json::object> FetchKeySet(const ContextPtr& ctx, const std::string& url) {
  http::OutgoingRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  auto answer = http::Send(ctx, request);
  if (!answer) return Fail(answer.error());
  if (answer->status >= 400) {
    return Failf("failed to verify the provided id_token ({}):\n{}", answer->status, answer->body);
  }
  boost::system::error_code ec;
  json::value value = json::parse(answer->body, ec);
  if (ec || !value.is_object()) return Fail("the jwks answer is not a JSON object");
  return std::move(value.as_object());
}

Result<> VerifySignature(const ContextPtr& ctx, const Parts& parts, const std::string& jwks_url) {
  const std::string kid = TextOf(parts.header, "kid");
  // Without a kid no key could be chosen, so the request is not made.
  if (kid.empty()) return Fail("missing kid header value");
  auto key_set = FetchKeySet(ctx, jwks_url);
  if (!key_set) return Fail(key_set.error());

  const json::object* jwk = nullptr;
  if (const json::value* keys = key_set->if_contains("keys"); keys && keys->is_array()) {
    // The first key with this kid is used. jwk points into key_set, which must not be changed or
    // destroyed before the key is built.
    for (const json::value& one : keys->get_array()) {
      if (one.is_object() && TextOf(one.get_object(), "kid") == kid) {
        jwk = &one.get_object();
        break;
      }
    }
  }
  if (!jwk) return Failf("jwk with kid {} was not found", Quoted(kid));

  // The algorithm is the key's, never the token's choice: the header must name the same one.
  // A key that names none may be used with any RSA algorithm, but only as an RSA key.
  const std::string alg = TextOf(parts.header, "alg");
  // A key with "RS256" and a header with "RS512" differ and fail; with no alg in the key, a header
  // of "none" has no digest and fails. A key's alg that is not a string reads as "" and fails
  // likewise.
  const std::string key_alg = jwk->contains("alg") ? TextOf(*jwk, "alg") : alg;
  const EVP_MD* digest = RSADigest(key_alg);
  if (!digest || alg != key_alg) return Fail(std::string(kInvalid));
  auto key = RSAPublicKey(*jwk);
  if (!key) return Fail(key.error());
  if (!VerifyRSA(key->get(), digest, parts.signed_part, parts.signature)) {
    return Fail(std::string(kInvalid));
  }
  return {};
}

}  // namespace

Result<json::object> ParseIdToken(const ContextPtr& ctx, std::string_view id_token,
                                  const IdTokenCheck& check) {
  if (id_token.empty()) return Fail("empty id_token");
  auto parts = Split(id_token);
  if (!parts) return Fail(parts.error());
  if (auto checked = CheckClaims(parts->claims, check); !checked) return Fail(checked.error());
  // An empty JWKSURL skips the signature check, so the claims returned then have passed
  // CheckClaims alone.
  if (!check.JWKSURL.empty()) {
    if (auto verified = VerifySignature(ctx, *parts, check.JWKSURL); !verified) {
      return Fail(verified.error());
    }
  }
  return std::move(parts->claims);
}

std::chrono::seconds IdTokenLeeway() {
  // The static is initialized once, even with several threads calling, so a change to the variable
  // after the first call has no effect.
  static const std::chrono::seconds leeway = [] {
    constexpr std::chrono::seconds kDefault{300};
    const char* text = std::getenv("KD_ID_TOKEN_LEEWAY");
    if (text == nullptr) return kDefault;
    const std::string_view value(text);
    int64_t seconds = 0;
    // The whole text must be a number: "60" gives 60 seconds and "0" no leeway, while "", "60s"
    // and "-5" fall back to 300.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || seconds < 0) return kDefault;
    return std::chrono::seconds(seconds);
  }();
  return leeway;
}

}  // namespace kd::auth
