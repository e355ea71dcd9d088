// Request: one incoming HTTP request as the server parsed it. The body is read on demand
// (streamed from the connection); the path values are filled by the router's multiplexer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/context/context.h"
#include "tools/http/body.h"
#include "tools/http/headers.h"

namespace kd::http {

// Decoded form or query values: name -> its values in arrival order.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

class Request {
 public:
  std::string method;     // as received
  std::string target;     // the request target as received: path and query
  std::string path;       // the path of the target, still percent-encoded
  std::string raw_query;  // the query of the target without "?", still encoded
  int version = 11;       // 10, 11 or 20 (HTTP/2)
  Headers header;
  int64_t content_length = -1;  // -1: unknown (chunked, or no length given)
  std::string remote_addr;      // the peer: "ip:port", "[ipv6]:port"
  bool tls = false;
  std::unique_ptr<Body> body;  // never null while the request is served
  ContextPtr context;          // canceled when the client goes away or the server stops
  // The context, or the background context when none was set (a request made in process).
  ContextPtr ContextOrBackground() const { return context ? context : Context::Background(); }

  // The host the client asked for: the Host header.
  std::string_view Host() const { return header.Get("Host"); }

  // The query values, decoded on first use (a malformed pair is skipped).
  const FormValues& Query() const;
  // The first value of the query parameter, or "".
  std::string_view QueryValue(std::string_view name) const;

  // The values the multiplexer matched for the pattern's {name} segments, percent-decoded.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& PathValues() const {
    return path_values_;
  }

 private:
  mutable std::optional<FormValues> query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// Decodes an application/x-www-form-urlencoded text ("a=1&b=x+y&a=2"). Pairs are separated by
// "&"; "+" is a space; an invalid escape or a ";" fails the pair, which is skipped, and the first
// such failure is returned beside the values that could be decoded.
std::pair<FormValues, std::optional<Error>> ParseQuery(std::string_view text);

// Percent-decoding of one path segment ("+" stays "+"); nothing when an escape is invalid.
std::optional<std::string> UnescapePathSegment(std::string_view segment);

}  // namespace kd::http
