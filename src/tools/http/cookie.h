// Cookie: one Set-Cookie header of a response.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kd::http {

struct Cookie {
  enum class SameSite { kDefault, kLax, kStrict, kNone };

  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int max_age = 0;  // 0: not sent; negative: "Max-Age=0" (delete now)
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // The header value; "" when the name is not a valid token. Bytes that may not appear in a
  // cookie value (controls, space, '"', ',', ';', '\\') are dropped, as are such bytes of the
  // path and domain.
  std::string String() const;
};

}  // namespace kd::http
