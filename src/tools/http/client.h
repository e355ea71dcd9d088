// Outgoing HTTP requests over libcurl, for talking to other services (identity providers, ...).
//
// A request runs under a context: the time left to the context's deadline is the request's
// whole timeout, and a context that is canceled or expires stops the transfer. Only http and
// https are spoken, redirects included; proxies named by the environment are ignored, since the
// caller chose where the request goes. The answer's body is capped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::http {

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  // The most bytes of the answer's body; a larger body fails the request.
  size_t max_body_bytes = 5 << 20;
  int max_redirects = 10;
  // Whether a connection to the address ("203.0.113.7", "2001:db8::1") may be opened, asked after
  // the name was resolved, for the first request and every redirect. Empty: any address.
  std::function<bool(std::string_view ip)> allow_address;
};

struct IncomingAnswer {
  int status = 0;
  std::string body;
};

// Sends the request and reads the whole answer, whatever its status. Fails when the context is
// done (with the context's error, before or during the transfer), for a URL that is not http or
// https, when the body is larger than allowed ("... the answer is larger than N bytes"), when an
// address is refused ("... connecting to ADDRESS is not allowed"), or when the transfer itself
// fails.
Result<IncomingAnswer> Send(const ContextPtr& ctx, const OutgoingRequest& request);

}  // namespace kd::http
