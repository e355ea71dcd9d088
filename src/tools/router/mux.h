// Mux: matches a request's method and path against route patterns.
//
// A pattern is an optional method and a space, then a path of segments: a literal, "{name}" (one
// non-empty segment), or, last, "{name...}" (the rest of the path, possibly empty). A trailing
// slash ends a pattern with an anonymous "{...}", so "/" alone matches every path.
//
// When several patterns match, the most specific wins: at the first segment where they differ a
// literal beats "{name}", which beats "{name...}"; among patterns of the same path, one with the
// request's method beats one without a method, and a GET pattern also serves HEAD. Path values are
// percent-decoded per segment, and literals are compared with the decoded segment.
//
// Thread safety: Handle is for building; once built, Match may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/http/request.h"

namespace kd::router {

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers the pattern for the route id; fails on a malformed or already registered pattern.
  Result<> Handle(std::string_view pattern, size_t route_id);

  struct Match {
    enum Kind { kNone, kRoute, kRedirect } kind = kNone;
    size_t route_id = 0;
    std::string location;  // for kRedirect: the path (and query) to move to
  };

  // The route for the request, its path values set on the request; or a redirect (301) to the
  // cleaned path, or to the path with a trailing slash when only that form has a route.
  Match Find(http::Request& request) const;

 private:
  struct Node;
  struct Pattern;
  bool MatchPath(const std::string& method, std::string_view path, size_t* route_id,
                 std::vector<std::string>* values, bool* exact) const;

  std::unique_ptr<Node> root_;
  std::vector<Pattern> patterns_;
};

// The path with "." and ".." elements resolved and repeated slashes merged; the trailing slash
// is kept. "" becomes "/".
std::string CleanPath(std::string_view path);

}  // namespace kd::router
