#include "apis/router.h"

#include "apis/health.h"
#include "apis/middlewares.h"
#include "apis/rate_limit.h"
#include "apis/record_auth.h"
#include "apis/record_crud.h"

namespace kd::apis {

std::shared_ptr<AppRouter> NewRouter(const core::App& app) {
  auto r = std::make_shared<AppRouter>([app](http::ResponseWriter&, http::Request&) {
    return std::make_pair(std::make_unique<core::RequestEvent>(app), AppRouter::EventCleanupFunc{});
  });
  // Run by priority, not in this order.
  r->Bind(ActivityLogger(), PanicRecover(), RateLimit(), LoadAuthToken(), SecurityHeaders(),
          BodyLimit(kDefaultMaxBodySize));

  // The API areas in the order of the master route table.
  auto& api = r->Group("/api");
  BindRecordCrudApi(api);
  BindRecordAuthApi(api);
  BindHealthApi(api);
  return r;
}

}  // namespace kd::apis
