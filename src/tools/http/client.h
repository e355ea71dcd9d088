// Outgoing HTTP requests over libcurl, for talking to other services (identity providers, object
// stores, ...).
//
// A request runs under a context: the time left to the context's deadline is the request's
// whole timeout, and a context that is canceled or expires stops the transfer. Only http and
// https are spoken, redirects included; proxies named by the environment are ignored, since the
// caller chose where the request goes. Connections are kept open and reused between requests,
// except for requests that fence the addresses they may reach.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/http/headers.h"

namespace kd::http {

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  // Name, value. A body without a Content-Type is sent without one.
  std::vector<std::pair<std::string, std::string>> headers;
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
  Headers headers;  // of the last answer, when redirects were followed
  std::string body;
};

// Sends the request and reads the whole answer, whatever its status. Fails when the context is
// done (with the context's error, before or during the transfer), for a URL that is not http or
// https, when the body is larger than allowed ("... the answer is larger than N bytes"), when an
// address is refused ("... connecting to ADDRESS is not allowed"), or when the transfer itself
// fails. The URL's path is sent as it is: "." and ".." segments are not resolved.
Result<IncomingAnswer> Send(const ContextPtr& ctx, const OutgoingRequest& request);

// An answer whose body is read as it arrives; redirects are not followed. It belongs to one
// thread. Destroying it before the end of the body closes the connection.
class IncomingStream {
 public:
  virtual ~IncomingStream() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // Up to size bytes of the body; 0 at its end. Fails as Send does.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  // The rest of the body, or a failure when it holds more than max_bytes.
  Result<std::string> ReadAll(size_t max_bytes);
};

// Sends the request and returns once the answer's status and headers are in. max_body_bytes
// and max_redirects of the request are not used.
Result<std::unique_ptr<IncomingStream>> Open(const ContextPtr& ctx, const OutgoingRequest& request);

}  // namespace kd::http
