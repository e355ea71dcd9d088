#include "apis/files_api.h"

#include <boost/json/object.hpp>

#include "core/records/record.h"

namespace kd::apis {

Result<> FileToken(core::RequestEvent& e) {
  if (!e.auth) return Fail(e.UnauthorizedError("Missing auth context."));
  auto token = e.auth->NewFileToken();
  if (!token) return Fail(e.InternalServerError("Failed to generate file token", token.error()));
  core::FileTokenRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = e.auth->Collection();
  event.record = e.auth;
  event.token = std::move(*token);
  return e.app.OnFileTokenRequest().Trigger(event, [](core::FileTokenRequestEvent& ev) {
    return ev.JSON(200, boost::json::object{{"token", ev.token}});
  });
}

}  // namespace kd::apis
