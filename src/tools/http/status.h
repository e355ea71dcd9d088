#pragma once

#include <string_view>

namespace kd::http {

// The standard reason phrase of the status ("Not Found"), or "" for an unknown one.
std::string_view StatusText(int status);

// Whether an answer with the status carries no body (1xx, 204, 304).
constexpr bool StatusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The "Date" header value for now, formatted once a second per thread.
std::string_view DateNow();

}  // namespace kd::http
