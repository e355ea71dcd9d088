#include "tools/auth/provider_support.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <optional>

#include "tools/http/client.h"
#include "tools/http/request.h"
#include "tools/security/base64.h"
#include "tools/strings/strings.h"

namespace kd::auth {
namespace {

namespace json = boost::json;

// Longer lifetimes are cut to this, which is still forever for a sign-in.
constexpr int64_t kMaxExpiresInSeconds = int64_t{10} * 365 * 24 * 3600;

// "expires_in" as seconds: a number or a numeric text; nothing for anything else.
std::optional<int64_t> ExpiresIn(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64())
    return static_cast<int64_t>(std::min<uint64_t>(value->get_uint64(), INT64_MAX));
  if (value->is_double() && std::isfinite(value->get_double())) {
    return static_cast<int64_t>(std::clamp(value->get_double(), -1e18, 1e18));
  }
  if (value->is_string()) {
    const std::string_view text = value->get_string();
    int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && end == text.data() + text.size()) return seconds;
  }
  return std::nullopt;
}

// The token endpoint's answer as an object: JSON as asked for, or the form-encoded text some
// endpoints still send.
json::object TokenAnswerObject(std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (!ec) return value.is_object() ? std::move(value.as_object()) : json::object{};
  json::object object;
  for (const auto& [name, values] : http::ParseQuery(body).first) {
    if (!values.empty()) object[name] = values.front();
  }
  return object;
}

std::string FormBody(const QueryParams& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return body;
}

}  // namespace

Result<Token> ExchangeCode(const Provider& provider, std::string_view code,
                           const QueryParams& params, ClientAuth auth) {
  QueryParams fields = {{"grant_type", "authorization_code"},
                        {"code", std::string(code)},
                        {"redirect_uri", provider.RedirectURL()},
                        {"client_id", provider.ClientId()}};
  http::OutgoingRequest request;
  request.method = "POST";
  request.url = provider.TokenURL();
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  if (auth == ClientAuth::kInBody) {
    fields.emplace_back("client_secret", provider.ClientSecret());
  } else {
    // The credentials are form-encoded before they are joined (RFC 6749, 2.3.1).
    const std::string credentials =
        QueryEscape(provider.ClientId()) + ":" + QueryEscape(provider.ClientSecret());
    request.headers.emplace_back("Authorization", "Basic " + security::Base64Encode(credentials));
  }
  fields.insert(fields.end(), params.begin(), params.end());
  request.body = FormBody(fields);

  auto answer = http::Send(provider.Context(), request);
  if (!answer) return Fail(answer.error());
  if (answer->status >= 400) {
    return Failf("failed to fetch OAuth2 token via {} ({}):\n{}", request.url, answer->status,
                 answer->body);
  }
  Token token;
  token.Raw = TokenAnswerObject(answer->body);
  token.AccessToken = Text(token.Raw, {"access_token"});
  if (token.AccessToken.empty()) {
    return Failf("the OAuth2 token answer of {} has no access_token ({}):\n{}", request.url,
                 answer->status, answer->body);
  }
  token.TokenType = Text(token.Raw, {"token_type"});
  token.RefreshToken = Text(token.Raw, {"refresh_token"});
  if (const auto seconds = ExpiresIn(token.Raw.if_contains("expires_in"));
      seconds && *seconds > 0) {
    token.Expiry = std::chrono::system_clock::now() +
                   std::chrono::seconds(std::min(*seconds, kMaxExpiresInSeconds));
  }
  return token;
}

Result<std::string> FetchProfileDocument(const Provider& provider, const Token& token,
                                         std::string_view method, std::string_view url,
                                         std::string_view body, const HeaderList& headers) {
  auto answer = provider.Send(token, method, url, body, headers);
  if (!answer) return Fail(answer.error());
  if (answer->Status >= 400) {
    return Failf("failed to fetch OAuth2 user profile via {} ({}):\n{}", url, answer->Status,
                 answer->Body);
  }
  return std::move(answer->Body);
}

Result<json::object> ParseUserData(std::string_view document, std::string_view who) {
  boost::system::error_code ec;
  json::value value = json::parse(document, ec);
  if (ec) return Failf("failed to read the {} user data: {}", who, ec.message());
  if (!value.is_object()) return Failf("failed to read the {} user data: not a JSON object", who);
  return std::move(value.as_object());
}

Result<json::object> FetchUserData(const Provider& provider, const Token& token) {
  auto document = provider.FetchRawUserInfo(token);
  if (!document) return Fail(document.error());
  return ParseUserData(*document, provider.DisplayName());
}

Result<json::value> FetchJSON(const Provider& provider, const Token& token, std::string_view url) {
  auto document =
      FetchProfileDocument(provider, token, "GET", url, {}, {{"Accept", "application/json"}});
  if (!document) return Fail(document.error());
  boost::system::error_code ec;
  json::value value = json::parse(*document, ec);
  if (ec) return Failf("failed to read the answer of {}: {}", url, ec.message());
  return value;
}

void SetVerifiedEmail(AuthUser& user, std::string email) {
  user.EmailVerified = !email.empty();
  user.Email = std::move(email);
}

AuthUser UserFromToken(const Token& token, json::object raw_user) {
  AuthUser user;
  user.RawUser = std::move(raw_user);
  user.AccessToken = token.AccessToken;
  user.RefreshToken = token.RefreshToken;
  user.Expiry = token.Expiry;
  return user;
}

const json::value* Find(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::object* object = &root;
  const json::value* value = nullptr;
  for (const std::string_view key : path) {
    if (!object) return nullptr;
    value = object->if_contains(key);
    if (!value) return nullptr;
    object = value->if_object();
  }
  return value;
}

std::string Text(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::value* value = Find(root, path);
  return value && value->is_string() ? std::string(value->get_string()) : "";
}

std::string IdText(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::value* value = Find(root, path);
  if (!value) return "";
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_int64()) return std::to_string(value->get_int64());
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  // Large identifiers may arrive as doubles; only whole ones are identifiers.
  if (value->is_double()) {
    const double d = value->get_double();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 0x1p63) {
      return std::to_string(static_cast<int64_t>(d));
    }
  }
  return "";
}

bool IsTrue(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::value* value = Find(root, path);
  if (!value) return false;
  if (value->is_bool()) return value->get_bool();
  return value->is_string() && value->get_string() == "true";
}

const json::object* ObjectAt(const json::object& root,
                             std::initializer_list<std::string_view> path) {
  const json::value* value = Find(root, path);
  return value ? value->if_object() : nullptr;
}

const json::array* ArrayAt(const json::object& root, std::initializer_list<std::string_view> path) {
  const json::value* value = Find(root, path);
  return value ? value->if_array() : nullptr;
}

std::string JoinName(std::string_view first, std::string_view last) {
  const std::string joined = std::string(first) + " " + std::string(last);
  return std::string(strings::TrimUnicodeSpace(joined));
}

std::string SiblingURL(std::string_view url, std::string_view name) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  return std::string(url.substr(0, slash + 1)) + std::string(name);
}

}  // namespace kd::auth
