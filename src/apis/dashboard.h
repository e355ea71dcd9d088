// The dashboard: its files built into the executable, served under "/_/" with gzip, strong
// ETags and a content-security policy.
//
// index.html is served at "/_/" only and revalidated on every load; every other file only under
// "/_/<build id>/<name>", so those URLs change with the build and are cached for two weeks, and
// a cached page never loads the assets of another build.
#pragma once

#include <string_view>
#include <vector>

#include "apis/embedded_files.h"
#include "apis/middlewares.h"
#include "tools/router/router.h"

namespace kd::apis {

inline constexpr char kDashboardPath[] = "/_/";

// One build of the dashboard: the files (index.html and what it loads), the id that versions
// the assets' URLs, and the CSP source of the page's inline start-up script.
struct DashboardBuild {
  const std::vector<EmbeddedFile>* files = nullptr;  // outlives the route
  std::string_view id;
  std::string_view script_source;
};

// The build embedded in the executable.
DashboardBuild EmbeddedDashboard();

// Adds GET "/_/{path...}" to the router, serving the embedded build or the given one.
void BindDashboardRoute(router::RouterGroup<core::RequestEvent>& group);
void BindDashboardRoute(router::RouterGroup<core::RequestEvent>& group,
                        const DashboardBuild& build);

// The route action: Static over the build's files, answering with the precompressed bytes when
// the client takes gzip, Vary, the ETag of what is sent and 304 on a matching If-None-Match.
router::ActionFunc<core::RequestEvent> DashboardStatic(const DashboardBuild& build);

// The cache and content-security headers of dashboard files; script_source is allowed as a
// script besides the own origin.
Middleware DashboardHeaders(std::string_view script_source);
Middleware DashboardHeaders();  // of the embedded build

}  // namespace kd::apis
