// The dashboard: its files built into the executable, served under "/_/" with long-lived caching,
// gzip and a content-security policy.
#pragma once

#include "apis/middlewares.h"
#include "tools/router/router.h"

namespace kd::apis {

inline constexpr char kDashboardPath[] = "/_/";

// Adds GET "/_/{path...}" to the router.
void BindDashboardRoute(router::RouterGroup<core::RequestEvent>& group);

// The cache and content-security headers of dashboard files.
Middleware DashboardHeaders();

}  // namespace kd::apis
