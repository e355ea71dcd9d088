/*
 * Signs claims into compact HS256 tokens and reads them back. Signing builds the encoded header
 * and claims as one text, takes the HMAC of that text and appends it. Both readers cut the token
 * with Split and decode its JSON parts with DecodeObject. ParseJWT then goes on to the claims only
 * once the algorithm, key and signature have passed, while ParseUnverifiedJWT skips the HMAC and
 * hands back the time verdict beside the claims. No mutable state is shared, and the current time
 * comes in as an argument.
 */
#include "tools/security/jwt.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tools/security/base64.h"
#include "tools/security/hash.h"

namespace kd::security {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

// The "alg" value must stay equal to the literal ParseJWT compares with, or tokens made here would
// be refused here.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Views into the token given to Split, valid only as long as its storage.
struct Segments {
  std::string_view header;
  std::string_view claims;
  std::string_view signature;
  std::string_view signed_part;  // header "." claims, what the signature covers
};

Result<Segments> Split(std::string_view token) {
  const size_t first = token.find('.');
  // Without the npos test, first + 1 would wrap to 0 and restart the search at the beginning.
  const size_t second = first == token.npos ? token.npos : token.find('.', first + 1);
  if (second == token.npos || token.find('.', second + 1) != token.npos) {
    return Fail("token is malformed: token contains an invalid number of segments");
  }
  // For "aa.bb.cc" the dots are at 2 and 5: claims is substr(3, 2) and signed_part is "aa.bb".
  // Empty segments pass here and are left to the decoders.
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1),
                  token.substr(second + 1), token.substr(0, second)};
}

Result<json::object> DecodeObject(std::string_view segment, std::string_view what) {
  auto bytes = Base64Decode(segment, Base64Encoding::kRawURL);
  if (!bytes) return Failf("token is malformed: could not base64 decode {}", what);
  // With an error code, bad syntax is reported in ec instead of thrown, so ec has to be tested
  // before the value is used.
  boost::system::error_code ec;
  json::value value = json::parse(*bytes, ec);
  if (ec) return Failf("token is malformed: could not JSON decode {}", what);
  if (!value.is_object()) return Failf("token is malformed: {} is not a JSON object", what);
  return std::move(value.as_object());
}

// A numeric date in whole Unix seconds, or nothing when the value is not a finite number.
std::optional<int64_t> NumericDate(const json::value& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    // Clamped because 2^63 and above would turn negative in the cast, making a far expiry look
    // long past.
    return value.get_uint64() > static_cast<uint64_t>(kMax)
               ? kMax
               : static_cast<int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double d = std::floor(value.get_double());
    if (!std::isfinite(d)) return std::nullopt;
    // The range tests precede the cast, which is undefined for a double that does not fit. 2^63 is
    // exact as a double and already too large, whereas -2^63 still fits, hence >= here and a
    // strict < below.
    if (d >= 0x1p63) return kMax;
    if (d < -0x1p63) return kMin;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Checks exp (required, must lie ahead), nbf (must not lie ahead) and, when asked, iat (must not lie ahead).
std::optional<Error> CheckTimes(const json::object& claims, Clock::time_point now, bool check_iat) {
  const int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  struct Rule {
    std::string_view name;
    // Also marks the claim as required: a missing one fails only where this is true.
    bool must_be_ahead;
    std::string_view failure;
  };
  static constexpr Rule kRules[] = {
      {"exp", true, "token has expired"},
      {"nbf", false, "token is not valid yet"},
      {"iat", false, "token was issued in the future"},
  };
  for (const Rule& rule : kRules) {
    // Skipped before the type check too, so ParseJWT accepts even a non-numeric iat.
    if (rule.name == "iat" && !check_iat) continue;
    const json::value* value = claims.if_contains(rule.name);
    // A token without an expiry would stay valid forever: every token must carry one.
    if (!value && rule.must_be_ahead) return Error("token has no expiry (exp) claim");
    if (!value) continue;
    const std::optional<int64_t> at = NumericDate(*value);
    if (!at) return Error(fmt::format("invalid {} claim: not a numeric date", rule.name));
    // With whole-second claims, now >= at is the same as floor(now) >= at.
    const bool ahead = *at > now_seconds;
    // At second 100, exp 100 fails and 101 passes, while nbf 100 passes and 101 fails. The first
    // rule broken, in table order, gives the error.
    if (rule.must_be_ahead != ahead) return Error(std::string(rule.failure));
  }
  return std::nullopt;
}

}  // namespace

const Error& ErrInvalidToken() {
  static const Error kError = Error::Sentinel("unable to parse token");
  return kError;
}

Result<std::string> NewJWT(const json::object& payload, std::string_view signing_key,
                           std::chrono::seconds duration, Clock::time_point now) {
  if (signing_key.empty()) return Fail("missing signing key");
  int64_t exp = 0;
  const int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // A negative duration is accepted and gives an exp in the past; only a sum outside int64 is
  // refused.
  if (__builtin_add_overflow(now_seconds, static_cast<int64_t>(duration.count()), &exp)) {
    return Fail("token duration out of range");
  }

  json::object claims;
  claims["exp"] = exp;
  for (const auto& entry : payload) claims[entry.key()] = entry.value();

  std::string token = Base64Encode(kHeader, Base64Encoding::kRawURL);
  token += '.';
  token += Base64Encode(json::serialize(claims), Base64Encoding::kRawURL);
  // Taken before the second dot is added, so it covers exactly what Split returns as signed_part.
  const std::string signature = HMACSHA256(token, signing_key);
  token += '.';
  token += Base64Encode(signature, Base64Encoding::kRawURL);
  return token;
}

Result<json::object> ParseJWT(std::string_view token, std::string_view verification_key,
                              Clock::time_point now) {
  auto segments = Split(token);
  if (!segments) return Fail(segments.error());
  auto header = DecodeObject(segments->header, "header");
  if (!header) return Fail(header.error());

  // The algorithm is fixed here, never taken from the token.
  const json::value* alg = header->if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") return Fail(ErrInvalidToken());
  if (verification_key.empty()) return Fail(ErrInvalidToken());

  auto signature = Base64Decode(segments->signature, Base64Encoding::kRawURL);
  if (!signature) return Fail("token is malformed: could not base64 decode signature");
  // The HMAC runs over the encoded text as received, so key order and spacing in the JSON need not
  // be reproduced.
  if (!EqualConstantTime(*signature, HMACSHA256(segments->signed_part, verification_key))) {
    return Fail(ErrInvalidToken());
  }

  auto claims = DecodeObject(segments->claims, "claims");
  if (!claims) return Fail(claims.error());
  // A returned error means failure; its specific reason is dropped for the common one.
  if (CheckTimes(*claims, now, /*check_iat=*/false)) return Fail(ErrInvalidToken());
  return claims;
}

Result<UnverifiedClaims> ParseUnverifiedJWT(std::string_view token, Clock::time_point now) {
  auto segments = Split(token);
  if (!segments) return Fail(segments.error());
  auto header = DecodeObject(segments->header, "header");
  if (!header) return Fail(header.error());
  auto claims = DecodeObject(segments->claims, "claims");
  if (!claims) return Fail(claims.error());
  // Only the encoding is checked; the decoded bytes are discarded.
  if (!Base64Decode(segments->signature, Base64Encoding::kRawURL)) {
    return Fail("token is malformed: could not base64 decode signature");
  }
  UnverifiedClaims result{std::move(*claims), std::nullopt};
  // Reads result.claims because the local claims were moved from just above.
  result.error = CheckTimes(result.claims, now, /*check_iat=*/true);
  return result;
}

}  // namespace kd::security
