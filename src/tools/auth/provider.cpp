#include "tools/auth/provider.h"

#include <algorithm>
#include <cctype>

namespace kd::auth {

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Provider::BuildAuthURL(std::string_view state, const QueryParams& params) const {
  std::string scope;
  for (const auto& s : scopes_) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  QueryParams query = {{"client_id", client_id_}, {"response_type", "code"}, {"state", std::string(state)}};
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

Result<std::unique_ptr<Provider>> NewProviderByName(std::string_view name) {
  // The built-in providers come with the OAuth2 sign-in.
  return Fail("missing provider " + std::string(name));
}

}  // namespace kd::auth
