/*
 * Serves the dashboard's embedded files and sets their caching and content-security headers.
 * BindDashboardRoute joins the parts: DashboardHeaders writes its headers and passes the request
 * on, and the action from DashboardStatic looks the name up in an in-memory file system.
 * ServeEmbedded then sends the stored plain or compressed bytes. The file table is filled once
 * when the route is built and only read afterwards.
 */
#include "apis/dashboard.h"

#include <fmt/core.h>

#include <iterator>
#include <string>

#include "apis/gzip.h"
#include "apis/static.h"
#include "tools/http/mime.h"
#include "tools/http/serve_content.h"
#include "tools/router/api_error.h"
#include "tools/strings/strings.h"

namespace kd::apis {
namespace {

constexpr std::string_view kIndex = "index.html";

// Whether the Vary fields already list the name.
bool VaryNames(const http::Headers& h, std::string_view name) {
  // A client or cache reads several Vary fields as one list, so each is split at its commas:
  // "Origin, accept-encoding" names Accept-Encoding, with spaces trimmed and case ignored.
  for (std::string_view value : h.Values("Vary")) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (strings::EqualFoldASCII(item, name)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The ETag, the Content-Encoding and the bytes must all follow the same gzip choice. Otherwise a
// cache could confirm one form by its tag while holding the other.
Result<> ServeEmbedded(core::RequestEvent& e, const EmbeddedFile& f) {
  http::Headers& h = e.Response->Header();
  if (!VaryNames(h, "Accept-Encoding")) h.Add("Vary", "Accept-Encoding");
  const bool gzip = AcceptsGzip(e.Request->header.Get("Accept-Encoding"));
  // Set here, as sniffing would see the compressed bytes.
  std::string_view type = http::TypeByExtension(f.name);
  if (type.empty()) type = http::DetectContentType(f.bytes.substr(0, http::kSniffLength));
  h.Set("Content-Type", type);
  h.Set("Etag", gzip ? f.gzip_etag : f.etag);
  if (gzip) h.Set("Content-Encoding", "gzip");
  auto content = OpenBytes(f.name, gzip ? f.gzip : f.bytes);
  return http::ServeContent(*e.Response, *e.Request, f.name, {}, *content);
}

}  // namespace

DashboardBuild EmbeddedDashboard() {
  return {&DashboardFiles(), DashboardBuildId(), DashboardScriptSource()};
}

router::ActionFunc<core::RequestEvent> DashboardStatic(const DashboardBuild& build) {
  // index.html keeps its name; the rest lives under the build id.
  auto fs = std::make_shared<EmbeddedFileSystem>();
  for (const EmbeddedFile& f : *build.files) {
    // With the id "abc", "js/app.js" is stored as "abc/js/app.js", so the plain name is not found.
    fs->Add(f.name == kIndex ? std::string(kIndex) : fmt::format("{}/{}", build.id, f.name), f);
  }
  StaticServeFunc serve = [fs](core::RequestEvent& e, std::string_view name) -> Result<> {
    const EmbeddedFile* f = fs->Find(name);
    // A name that is no file is tried as a folder: "." gives the root's index.html, "x" gives
    // "x/index.html".
    if (!f) f = fs->Find(name == "." ? std::string(kIndex) : fmt::format("{}/{}", name, kIndex));
    if (!f) return Fail(router::ErrFileNotFound());
    return ServeEmbedded(e, *f);
  };
  // The lambda holds its own reference to fs, so moving this one away leaves it valid.
  return Static(std::move(fs), false, std::move(serve));
}

Middleware DashboardHeaders(std::string_view script_source) {
  std::string policy =
      "default-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' http://127.0.0.1:* data: blob:; "
      "connect-src 'self' http://127.0.0.1:*; "
      "script-src 'self'";
  // The policy copies the source, so the view need only last for this call. An empty source leaves
  // inline scripts blocked.
  if (!script_source.empty()) fmt::format_to(std::back_inserter(policy), " {}", script_source);
  return {[policy = std::move(policy)](core::RequestEvent& e) -> Result<> {
            http::Headers& h = e.Response->Header();
            // The page itself is revalidated on every load (its ETag makes that cheap): it is
            // what names the build whose assets are cached.
            h.Set("Cache-Control", e.Request->PathValue("path").empty()
                                       ? "no-cache"
                                       : "max-age=1209600, stale-while-revalidate=86400");
            // A policy set earlier in the chain is kept.
            if (!h.Has("Content-Security-Policy")) h.Set("Content-Security-Policy", policy);
            return e.Next();
          },
          "", 0};
}

Middleware DashboardHeaders() { return DashboardHeaders(DashboardScriptSource()); }

void BindDashboardRoute(router::RouterGroup<core::RequestEvent>& group,
                        const DashboardBuild& build) {
  // The wildcard is empty at "/_/" itself, which is how DashboardHeaders tells the page from its
  // assets.
  group.GET("/_/{path...}", DashboardStatic(build))
      .Bind(DashboardHeaders(build.script_source), Gzip());
}

void BindDashboardRoute(router::RouterGroup<core::RequestEvent>& group) {
  BindDashboardRoute(group, EmbeddedDashboard());
}

}  // namespace kd::apis
