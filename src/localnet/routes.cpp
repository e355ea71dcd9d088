#include "localnet/routes.h"

#include <memory>

#include "apis/static.h"
#include "localnet/local_ip.h"
#include "tools/http/fs.h"
#include "tools/router/router.h"

namespace kd::localnet {

Result<> SetupAPIRoutes(core::ServeEvent& e, const std::string& public_dir, MDNSOptions options) {
  if (!e.router) return {};
  auto handler = NewMDNSHandler(options);
  if (!handler) return Fail(handler.error());

  std::shared_ptr<const http::FileSystem> files = http::DirFS(public_dir);
  e.router->GET("/{path...}", apis::Static(files, false));
  e.router->GET("/api/iplookup/{hostname}",
                [handler = *handler](core::RequestEvent& re) { return handler->QueryAddr(re); });
  e.router->GET("/api/localip", HandleLocalIPRequest);
  return {};
}

void BindRoutes(const core::App& app, std::string public_dir) {
  app.OnServe().Bind({[public_dir = std::move(public_dir)](core::ServeEvent& e) -> Result<> {
                        if (auto r = SetupAPIRoutes(e, public_dir); !r) return r;
                        return e.Next();
                      },
                      kRoutesHandlerId, 0});
}

}  // namespace kd::localnet
