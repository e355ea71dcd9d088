// The application's request event: the request information that access rules read, the client
// address behind trusted proxies, and the superuser check.
#include <any>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/fields/field_file.h"
#include "core/records/record.h"
#include "core/settings/settings.h"
#include "tools/http/headers.h"
#include "tools/inflector/inflector.h"
#include "tools/router/ip.h"

namespace kd::core {

namespace {

std::string ContextOf(const router::Event& event) {
  std::any value = event.Get(kRequestInfoContextKey);
  if (const auto* text = std::any_cast<std::string>(&value); text && !text->empty()) return *text;
  return kRequestInfoContextDefault;
}

}  // namespace

bool RequestInfo::HasSuperuserAuth() const { return Auth && Auth->IsSuperuser(); }

RequestInfo RequestInfo::Clone() const {
  RequestInfo copy = *this;
  if (Auth) copy.Auth = Auth->Fresh();
  return copy;
}

void RequestEvent::ShareRequestOf(RequestEvent& other) {
  router::Event::ShareRequestOf(other);
  app = other.app;
  auth = other.auth;
  info_owner_ = other.info_owner_ ? other.info_owner_ : &other;
}

RequestUploads& RequestEvent::Uploads() {
  if (info_owner_) return info_owner_->Uploads();
  std::lock_guard lock(info_mu_);
  if (!uploads_) uploads_ = std::make_shared<RequestUploads>();
  return *uploads_;
}

Result<std::shared_ptr<RequestInfo>> RequestEvent::RequestInfo() {
  if (info_owner_) {
    // One request, one auth record: what a hook set on this event holds for the request.
    info_owner_->auth = auth;
    return info_owner_->RequestInfo();
  }
  std::lock_guard lock(info_mu_);
  if (info_) {
    info_->Auth = auth;
    info_->Context = ContextOf(*this);
    return info_;
  }
  auto info = std::make_shared<core::RequestInfo>();
  info->Context = ContextOf(*this);
  info->Method = Request->method;
  if (auto r = BindBody(info->Body); !r) return Fail(r.error());
  for (const auto& [name, values] : Request->Query()) {
    if (!values.empty()) info->Query.emplace(name, values.front());
  }
  for (const auto& field : Request->header.Fields()) {
    // The first value of a header wins; emplace keeps it.
    info->Headers.emplace(inflector::Snakecase(http::CanonicalHeaderKey(field.name)), field.value);
  }
  info->Auth = auth;
  info_ = info;
  return info;
}

bool RequestEvent::HasSuperuserAuth() const { return auth && auth->IsSuperuser(); }

std::string RequestEvent::RealIP() const {
  const auto settings = app.Settings();
  const TrustedProxyConfig& trusted = settings->TrustedProxy;
  router::TrustedProxyConfig config;
  config.headers = trusted.Headers;
  config.use_leftmost_ip = trusted.UseLeftmostIP;
  if (!config.headers.empty()) {
    for (const auto& text : trusted.IPs) {
      // The settings were validated when saved; an entry that still fails to parse is skipped.
      if (auto range = router::IPRange::Parse(text)) config.proxies.push_back(*range);
    }
  }
  return router::RealIP(Request->header, Request->remote_addr, config);
}

}  // namespace kd::core
