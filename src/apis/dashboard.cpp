#include "apis/dashboard.h"

#include "apis/embedded_files.h"
#include "apis/gzip.h"
#include "apis/static.h"

namespace kd::apis {

Middleware DashboardHeaders() {
  return {[](core::RequestEvent& e) -> Result<> {
            if (!e.Request->PathValue("path").empty()) {
              http::Headers& h = e.Response->Header();
              h.Set("Cache-Control", "max-age=1209600, stale-while-revalidate=86400");
              if (!h.Has("Content-Security-Policy")) {
                h.Set("Content-Security-Policy",
                      "default-src 'self'; "
                      "style-src 'self' 'unsafe-inline'; "
                      "img-src 'self' http://127.0.0.1:* data: blob:; "
                      "connect-src 'self' http://127.0.0.1:*; "
                      "script-src 'self'");
              }
            }
            return e.Next();
          },
          "", 0};
}

void BindDashboardRoute(router::RouterGroup<core::RequestEvent>& group) {
  static const auto files = EmbeddedFS(DashboardFiles());
  group.GET("/_/{path...}", Static(files, false)).Bind(DashboardHeaders(), Gzip());
}

}  // namespace kd::apis
