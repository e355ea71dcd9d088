/*
 * Routes a request by walking a tree of path segments. Handle parses a pattern into nodes and
 * stores its route id at the last one, while the wildcard names are kept apart in patterns_,
 * indexed by that id. Find first redirects unclean paths, then lets Walker search the tree, and
 * finally pairs the collected values with the names by position. Segments are decoded in the same
 * way on both sides, so differently escaped spellings meet at the same node.
 */
#include "tools/router/mux.h"

#include <fmt/core.h>

namespace kd::router {

namespace {

// Routes that end at one place of the tree, by method.
struct Ends {
  std::vector<std::pair<std::string, size_t>> by_method;
  std::optional<size_t> any;

  // The order is the precedence: the exact method, then GET for a HEAD request, then the route
  // without a method. With "GET /a" and "/a" registered, HEAD takes the GET route and POST the
  // general one.
  std::optional<size_t> Find(std::string_view method) const {
    for (const auto& [m, id] : by_method) {
      if (m == method) return id;
    }
    if (method == "HEAD") {
      for (const auto& [m, id] : by_method) {
        if (m == "GET") return id;
      }
    }
    return any;
  }

  // Returns false when the method is already taken at this place, leaving the first route in
  // force. A route without a method does not clash with one that names a method.
  bool Add(const std::string& method, size_t id) {
    if (method.empty()) {
      if (any) return false;
      any = id;
      return true;
    }
    for (const auto& [m, existing] : by_method) {
      if (m == method) return false;
    }
    by_method.emplace_back(method, id);
    return true;
  }
};

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  // A digit may not come first: "id2" is accepted, "2id" is not.
  return !(name[0] >= '0' && name[0] <= '9');
}

std::string DecodeSegment(std::string_view raw) {
  auto decoded = http::UnescapePathSegment(raw);
  // A segment that cannot be decoded is kept as written, so a bad escape never fails a request by
  // itself; it simply has to match literally.
  return decoded ? std::move(*decoded) : std::string(raw);
}

// The rest of a path, each segment decoded, joined by "/".
std::string DecodeRest(std::string_view rest) {
  // Splitting before decoding confines a bad escape to its own segment: the others are still
  // decoded. Without a "%" there is nothing to decode and the text is copied at once.
  if (rest.find('%') == std::string_view::npos) return std::string(rest);
  std::string out;
  while (true) {
    size_t slash = rest.find('/');
    out += DecodeSegment(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    rest.remove_prefix(slash + 1);
  }
}

// Whether the path has no empty, "." or ".." element (but for a final empty one): the common
// case, told without building the cleaned path.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    // Looks at what follows each slash. After a final slash this is empty and passes the tests, so
    // "/a/" is clean; "/a//b" and "/a/.." are not, while "/a/..b" is, because the dots are only
    // part of a name.
    std::string_view rest = path.substr(i + 1);
    if (rest.starts_with('/')) return false;
    if (rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

}  // namespace

// One segment position of the tree. Children are held by unique_ptr, so a Node pointer stays valid
// when the literals vector grows. "/a" ends in the ends of node "a", while "/a/" and "/a/{x...}"
// both go to its multi and therefore compete for the same slot.
struct Mux::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> wildcard;  // "{name}"
  Ends ends;                       // patterns whose last segment is this node
  Ends multi;                      // patterns whose "{name...}" follows this node

  Node* Literal(std::string_view segment) const {
    for (const auto& [text, child] : literals) {
      if (text == segment) return child.get();
    }
    return nullptr;
  }
};

// Names belong to the route, not to the tree, because "GET /a/{id}" and "POST /a/{name}" share one
// wildcard node yet need different names.
struct Mux::Pattern {
  std::vector<std::string> names;  // of the wildcards, in order ("" for an anonymous rest)
};

// Node is defined in this source file, so the constructor and destructor that create and delete
// the root have to be here as well.
Mux::Mux() : root_(std::make_unique<Node>()) {}
Mux::~Mux() = default;

// Builds the path node by node and stores the id last. If a pattern is refused midway, the nodes
// it added stay in the tree, but without an id they match nothing. Each route needs an id of its
// own: a second pattern under the same id would replace the names of the first.
Result<> Mux::Handle(std::string_view pattern, size_t route_id) {
  std::string method;
  std::string_view path = pattern;
  if (size_t space = pattern.find(' '); space != std::string_view::npos) {
    method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
  }
  if (path.empty() || path.front() != '/') {
    return Failf("invalid route pattern \"{}\": the path must start with \"/\"", pattern);
  }
  auto invalid = [&](std::string_view why) {
    return Failf("invalid route pattern \"{}\": {}", pattern, why);
  };

  Pattern parsed;
  Node* node = root_.get();
  std::string_view rest = path.substr(1);
  bool multi = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment.empty()) {
      // Refusing empty inner segments means no literal child is ever empty, which Walk relies on
      // when it meets a trailing slash.
      if (!last) return invalid("empty path segment");
      parsed.names.emplace_back();  // a trailing slash: the anonymous rest
      multi = true;
      break;
    }
    if (segment.front() == '{') {
      // This test also covers a lone "{", whose last character is the brace itself; without it the
      // length computed next would wrap below zero.
      if (segment.back() != '}') return invalid("a wildcard must be a whole segment");
      std::string_view name = segment.substr(1, segment.size() - 2);
      // More than three characters are required so that "{...}" is not taken for a rest without a
      // name: "..." stays the name and is refused as invalid.
      bool is_multi = name.size() > 3 && name.ends_with("...");
      if (is_multi) name.remove_suffix(3);
      if (!ValidWildcardName(name)) return invalid("bad wildcard name");
      for (const auto& existing : parsed.names) {
        if (existing == name) return invalid("duplicate wildcard name");
      }
      parsed.names.emplace_back(name);
      if (is_multi) {
        if (!last) return invalid("\"{name...}\" must be the last segment");
        multi = true;
        break;
      }
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
    } else {
      if (segment.find_first_of("{}") != std::string_view::npos) {
        return invalid("a wildcard must be a whole segment");
      }
      // Decoded before it is stored because Walk compares decoded request segments: the pattern
      // "/a%20b" is kept as "a b".
      std::string literal = DecodeSegment(segment);
      Node* child = node->Literal(literal);
      if (!child) {
        node->literals.emplace_back(std::move(literal), std::make_unique<Node>());
        child = node->literals.back().second.get();
      }
      node = child;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }

  Ends& ends = multi ? node->multi : node->ends;
  if (!ends.Add(method, route_id)) return invalid("already registered");
  // The vector grows to the highest id, and skipped ids hold an empty pattern, so ids should be
  // small and dense.
  if (patterns_.size() <= route_id) patterns_.resize(route_id + 1);
  patterns_[route_id] = std::move(parsed);
  return {};
}

namespace {

// One search with backtracking. values grows with each wildcard tried and shrinks again when that
// branch fails, so at a match it holds exactly the values of the chosen route, in pattern order.
struct Walker {
  const std::string& method;
  std::vector<std::string>& values;
  size_t route_id = 0;
  bool exact = false;

  // Tries the literal child, then the wildcard, then the rest route of this node, going back when
  // a deeper level fails. With "/a/b/c" and "/{x}/b/d", the path "/a/b/d" first follows "a" and
  // "b", finds no "d" there, returns and matches with x = "a". The node type is deduced, so the
  // helper need not name the nested struct.
  template <class NodeT>
  bool Walk(const NodeT* node, std::string_view rest) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    std::string_view after = last ? std::string_view() : rest.substr(slash + 1);
    std::string decoded_storage;
    std::string_view segment = raw;
    if (raw.find('%') != std::string_view::npos) {
      decoded_storage = DecodeSegment(raw);
      segment = decoded_storage;
    }

    if (const NodeT* child = node->Literal(segment); child && Continue(child, last, after)) {
      return true;
    }
    // A wildcard needs some text, so "/a/" does not match "/a/{x}".
    if (node->wildcard && !segment.empty()) {
      values.emplace_back(segment);
      if (Continue(node->wildcard.get(), last, after)) return true;
      values.pop_back();
    }
    if (auto id = node->multi.Find(method)) {
      values.push_back(DecodeRest(rest));
      route_id = *id;
      // Exact means that nothing was left over: "/files/" matches its own route exactly, while
      // "/files/a/b" matches it with the rest "a/b" and is not exact.
      exact = rest.empty();
      return true;
    }
    return false;
  }

  template <class NodeT>
  bool Continue(const NodeT* child, bool last, std::string_view after) {
    // Without a further slash only the child's ends count, so "/files" does not reach the route
    // "/files/". With a trailing slash the search goes on with an empty rest and can find it.
    if (last) {
      if (auto id = child->ends.Find(method)) {
        route_id = *id;
        exact = true;
        return true;
      }
      return false;
    }
    return Walk(child, after);
  }
};

}  // namespace

bool Mux::MatchPath(const std::string& method, std::string_view path, size_t* route_id,
                    std::vector<std::string>* values, bool* exact) const {
  // Clears values left from an earlier search. The other outputs are written only on success, so
  // callers must check the result before using them.
  values->clear();
  Walker walker{method, *values};
  if (path.empty() || path.front() != '/') return false;
  if (!walker.Walk(root_.get(), path.substr(1))) return false;
  *route_id = walker.route_id;
  *exact = walker.exact;
  return true;
}

Mux::Match Mux::Find(http::Request& request) const {
  Match match;
  std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
  auto with_query = [&](std::string location) {
    if (!request.raw_query.empty()) location.append("?").append(request.raw_query);
    return location;
  };
  if (request.method != "CONNECT" && !IsCleanPath(path)) {
    std::string clean = CleanPath(path);
    // Redirects only if cleaning changed something; otherwise the client would be sent back to the
    // same path. The query is kept: "/a//b?x=1" moves to "/a/b?x=1".
    if (clean != path) {
      match.kind = Match::kRedirect;
      match.location = with_query(std::move(clean));
      return match;
    }
  }

  std::vector<std::string> values;
  size_t id = 0;
  bool exact = false;
  bool found = MatchPath(request.method, path, &id, &values, &exact);
  // An inexact match is tested too, because a catch-all would otherwise hide the folder: with "/"
  // and "/docs/" registered, "/docs" falls to "/" but is redirected to "/docs/". If "/" stands
  // alone, "/docs/" is not exact either and the catch-all keeps the request. The second search
  // uses its own vector, which leaves the found values intact.
  if ((!found || !exact) && !path.ends_with('/')) {
    // "/_" answers with a move to "/_/" when only the folder form has a route of its own.
    std::string slashed = std::string(path) + "/";
    std::vector<std::string> ignored;
    size_t other_id = 0;
    bool other_exact = false;
    if (MatchPath(request.method, slashed, &other_id, &ignored, &other_exact) && other_exact) {
      match.kind = Match::kRedirect;
      match.location = with_query(std::move(slashed));
      return match;
    }
  }
  if (!found) return match;

  const auto& names = patterns_[id].names;
  // Walker stores one value per wildcard and one for the rest, so the indexes line up with the
  // names. The unnamed rest of a trailing slash is skipped. Values reach the request only here,
  // after the redirects are ruled out.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!names[i].empty()) request.SetPathValue(names[i], std::move(values[i]));
  }
  match.kind = Match::kRoute;
  match.route_id = id;
  return match;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Going up from the root has no effect: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view part : parts) out.append("/").append(part);
  if (out.empty()) return "/";
  // A trailing slash is kept because it selects a different route: "/a/b/../c/" gives "/a/c/". A
  // path ending in dots gets none, so "/a/b/.." gives "/a".
  if (path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace kd::router
