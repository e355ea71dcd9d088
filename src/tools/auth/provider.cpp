#include "tools/auth/provider.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "tools/auth/provider_support.h"
#include "tools/auth/providers/providers.h"
#include "tools/http/client.h"
#include "tools/types/datetime.h"

namespace kd::auth {
namespace {

using Factory = std::unique_ptr<Provider> (*)();

const std::map<std::string, Factory, std::less<>>& Registry() {
  using namespace providers;
  static const std::map<std::string, Factory, std::less<>> kRegistry = {
      {"apple", NewApple},
      {"bitbucket", NewBitbucket},
      {"discord", NewDiscord},
      {"facebook", NewFacebook},
      {"gitea", NewGitea},
      {"gitee", NewGitee},
      {"github", NewGitHub},
      {"gitlab", NewGitLab},
      {"google", NewGoogle},
      {"instagram2", NewInstagram},
      {"kakao", NewKakao},
      {"linear", NewLinear},
      {"livechat", NewLiveChat},
      {"mailcow", NewMailcow},
      {"microsoft", NewMicrosoft},
      {"monday", NewMonday},
      {"notion", NewNotion},
      // Three slots for generic OpenID Connect providers, so that up to three can be set up.
      {"oidc", NewOIDC},
      {"oidc2", NewOIDC},
      {"oidc3", NewOIDC},
      {"patreon", NewPatreon},
      {"planningcenter", NewPlanningCenter},
      {"spotify", NewSpotify},
      {"strava", NewStrava},
      {"trakt", NewTrakt},
      {"twitch", NewTwitch},
      {"twitter", NewTwitter},
      {"vk", NewVK},
      {"wakatime", NewWakaTime},
      {"yandex", NewYandex},
  };
  return kRegistry;
}

}  // namespace

boost::json::object AuthUser::ToJSON() const {
  const bool no_expiry = Expiry == std::chrono::system_clock::time_point{};
  return boost::json::object{
      {"expiry", no_expiry ? std::string() : types::DateTime(Expiry).String()},
      {"rawUser", RawUser},
      {"id", Id},
      {"name", Name},
      {"username", Username},
      {"email", Email},
      {"avatarURL", AvatarURL},
      {"accessToken", AccessToken},
      {"refreshToken", RefreshToken},
      // The same address under the spelling the rest of the API uses.
      {"avatarUrl", AvatarURL},
  };
}

std::string Provider::BuildAuthURL(std::string_view state, const QueryParams& params) const {
  std::string scope;
  for (const auto& s : scopes_) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  QueryParams query = {
      {"client_id", client_id_}, {"response_type", "code"}, {"state", std::string(state)}};
  if (!scope.empty()) query.emplace_back("scope", scope);
  query.insert(query.end(), params.begin(), params.end());
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string url = auth_url_;
  url += url.find('?') == std::string::npos ? '?' : '&';
  for (size_t i = 0; i < query.size(); ++i) {
    if (i > 0) url += '&';
    url += QueryEscape(query[i].first);
    url += '=';
    url += QueryEscape(query[i].second);
  }
  return url;
}

Result<Token> Provider::FetchToken(std::string_view code, const QueryParams& params) const {
  return ExchangeCode(*this, code, params, ClientAuth::kInBody);
}

Result<HTTPAnswer> Provider::Send(const Token& token, std::string_view method, std::string_view url,
                                  std::string_view body, const HeaderList& headers) const {
  http::OutgoingRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.body = std::string(body);
  request.headers = {{"Authorization", "Bearer " + token.AccessToken}};
  for (auto& header : RequestHeaders()) request.headers.push_back(std::move(header));
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  auto answer = http::Send(context_, request);
  if (!answer) return Fail(answer.error());
  return HTTPAnswer{answer->status, std::move(answer->body)};
}

Result<std::string> Provider::FetchRawUserInfo(const Token& token) const {
  return FetchProfileDocument(*this, token, "GET", user_info_url_, {},
                              {{"Accept", "application/json"}});
}

Result<std::unique_ptr<Provider>> NewProviderByName(std::string_view name) {
  const auto& registry = Registry();
  const auto found = registry.find(name);
  if (found == registry.end()) return Fail("missing provider " + std::string(name));
  return found->second();
}

const std::vector<std::string>& ProviderNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const auto& entry : Registry()) names.push_back(entry.first);
    return names;
  }();
  return kNames;
}

}  // namespace kd::auth
