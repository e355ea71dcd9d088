/*
 * Answers with a fixed 200 body whose data object stays empty unless the caller is a superuser.
 */
#include "apis/health.h"

#include <boost/json/object.hpp>

#include "core/settings/settings.h"

namespace kd::apis {
namespace {

// Headers that commonly carry the client's address behind a proxy.
constexpr std::string_view kKnownProxyHeaders[] = {"CF-Connecting-IP", "Fly-Client-IP",
                                                   "X-Forwarded-For"};

}  // namespace

Result<> HealthCheck(core::RequestEvent& e) {
  boost::json::object data;
  if (e.HasSuperuserAuth()) {
    // False while the app store holds the "@activeBackup" key.
    data["canBackup"] = !e.app.Store().Has("@activeBackup");
    data["realIP"] = e.RealIP();
    std::string proxy_header;
    const auto settings = e.app.Settings();
    std::vector<std::string> candidates =
        settings ? settings->TrustedProxy.Headers : std::vector<std::string>{};
    // Configured headers go first and win over the well-known ones. The loop stops at the first
    // name the request carries; with none present, possibleProxyHeader is an empty string.
    candidates.insert(candidates.end(), std::begin(kKnownProxyHeaders),
                      std::end(kKnownProxyHeaders));
    for (const auto& name : candidates) {
      if (e.Request->header.Has(name)) {
        proxy_header = name;
        break;
      }
    }
    data["possibleProxyHeader"] = proxy_header;
  }
  boost::json::object body;
  body["message"] = "API is healthy.";
  body["code"] = 200;
  body["data"] = std::move(data);
  return e.JSON(200, body);
}

}  // namespace kd::apis
