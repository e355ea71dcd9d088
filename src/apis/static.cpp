/*
 * Turns the route's path value into a cleaned name, looks that name up in the file system and then
 * redirects, calls serve or fails as not found. The lookup only decides which of these happens;
 * the answer itself comes from serve, which gets either the cleaned name or the index name.
 */
#include "apis/static.h"

#include <string>
#include <string_view>
#include <vector>

#include "apis/middlewares.h"
#include "tools/router/api_error.h"

namespace kd::apis {
namespace {

constexpr std::string_view kIndex = "index.html";

// The slash-separated name of the path value, cleaned of "." segments and repeated slashes; no
// name at all when it tries to leave the folder ("..", in any position), is absolute in another
// way (a backslash) or holds a NUL byte. "." names the root.
std::optional<std::string> CleanName(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string name;
  size_t start = 0;
  // The <= gives an empty path and a trailing slash one last empty segment, which is skipped:
  // "a//./b/" becomes "a/b", and "" ends as ".".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // Refused, not resolved: even "a/../b", which would stay inside the folder, gives no name.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      if (!name.empty()) name += '/';
      name += segment;
    }
    start = end + 1;
  }
  return name.empty() ? std::string(".") : name;
}

// The URL path with its last segment removed when that is exactly "index.html".
std::string_view WithoutIndexSegment(std::string_view url_path) {
  if (!url_path.ends_with(kIndex)) return url_path;
  // "/docs/index.html" gives the head "/docs/", so the slash stays in the redirect target.
  const std::string_view head = url_path.substr(0, url_path.size() - kIndex.size());
  if (!head.empty() && head.back() != '/') return url_path;  // "/myindex.html"
  return head;
}

}  // namespace

std::string SafeRedirectPath(std::string_view path) {
  if (path.size() < 2) return std::string(path);
  const bool slash0 = path[0] == '/' || path[0] == '\\';
  const bool slash1 = path[1] == '/' || path[1] == '\\';
  if (!slash0 || !slash1) return std::string(path);
  // "//a/b" becomes "/a/b", and a path of slashes alone becomes "/".
  const size_t rest = path.find_first_not_of("/\\");
  return "/" + std::string(rest == std::string_view::npos ? "" : path.substr(rest));
}

router::ActionFunc<core::RequestEvent> Static(std::shared_ptr<const http::FileSystem> fs,
                                              bool index_fallback) {
  // The lambda captures its own copy of the pointer, because fs is moved from just below.
  StaticServeFunc serve = [fs](core::RequestEvent& e, std::string_view name) {
    return e.FileFS(*fs, name);
  };
  return Static(std::move(fs), index_fallback, std::move(serve));
}

router::ActionFunc<core::RequestEvent> Static(std::shared_ptr<const http::FileSystem> fs,
                                              bool index_fallback, StaticServeFunc serve) {
  return [fs = std::move(fs), index_fallback,
          serve = std::move(serve)](core::RequestEvent& e) -> Result<> {
    // A value set earlier in the request is kept.
    if (!e.Get(kSkipSuccessActivityLogKey).has_value()) e.Set(kSkipSuccessActivityLogKey, true);

    auto name = CleanName(e.Request->PathValue("path"));
    if (!name) return Fail(router::ErrFileNotFound());

    const std::string& url_path = e.Request->path;
    auto file = fs->Open(*name);
    std::optional<http::FileInfo> info;
    if (file) {
      // A failed Open and a failed Stat both leave info empty and count as not found.
      if (auto stat = (*file)->Stat(); stat) info = std::move(*stat);
    }
    if (!info) {
      // A missing index.html must not fall back to itself.
      if (index_fallback && *name != kIndex) return serve(e, kIndex);
      return Fail(router::ErrFileNotFound());
    }
    // Without the final slash, a browser would resolve the index page's relative links against the
    // parent folder.
    if (info->is_dir && !url_path.ends_with('/')) {
      return e.Redirect(301, SafeRedirectPath(url_path + "/"));
    }
    if (!info->is_dir) {
      if (url_path.ends_with('/')) {
        // "/a.txt//" is cut to "/a.txt" in one redirect; a path of slashes alone has nothing to
        // keep and goes on to serve.
        const size_t end = url_path.find_last_not_of('/');
        if (end != std::string::npos) {
          return e.Redirect(301, SafeRedirectPath(url_path.substr(0, end + 1)));
        }
      } else if (std::string_view target = WithoutIndexSegment(url_path);
                 target.size() != url_path.size()) {
        return e.Redirect(301, SafeRedirectPath(target));
      }
    }
    file->reset();  // serve opens it again
    auto served = serve(e, *name);
    // Reached, for example, by a folder that exists but has no index page. Errors other than 404
    // are returned unchanged.
    if (!served && router::ToApiError(served.error()).Status == 404 && index_fallback &&
        *name != kIndex) {
      return serve(e, kIndex);
    }
    return served;
  };
}

}  // namespace kd::apis
