#include "apis/oauth2_redirect.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

#include "apis/realtime.h"
#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "tools/auth/apple_secret.h"
#include "tools/logger/logger.h"
#include "tools/strings/strings.h"
#include "tools/subscriptions/subscriptions.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

namespace json = boost::json;

constexpr char kOAuth2Subscription[] = "@oauth2";
constexpr char kSuccessPage[] = "../_/#/auth/oauth2-redirect-success";
constexpr char kFailurePage[] = "../_/#/auth/oauth2-redirect-failure";
constexpr int64_t kAppleIdLength = 10;
constexpr int64_t kMaxAppleSecretDuration = 15777000;

struct RedirectData {
  std::string state;
  std::string code;
  std::string error;
};

std::string FirstQueryValue(const core::RequestEvent& e, const std::string& key) {
  const auto& values = e.Request->Query();
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

Result<> OAuth2Redirect(core::RequestEvent& e) {
  const int status = e.Request->method == "GET" ? 307 : 303;
  const auto failure = [&] { return e.Redirect(status, kFailurePage); };

  RedirectData data;
  if (e.Request->method == "POST") {
    BodyFields body;
    body.Text("state", &data.state).Text("code", &data.code).Text("error", &data.error);
    if (auto r = e.BindBody(body); !r) {
      e.app.Logger().Debug("Failed to read OAuth2 redirect data", {{"error", r.error().Message()}});
      return failure();
    }
  } else {
    data.state = FirstQueryValue(e, "state");
    data.code = FirstQueryValue(e, "code");
    data.error = FirstQueryValue(e, "error");
  }
  if (data.state.empty()) {
    e.app.Logger().Debug("Missing OAuth2 state parameter");
    return failure();
  }

  auto client = RealtimeBroker(e.app)->ClientById(data.state);
  if (!client || (*client)->IsDiscarded() || !(*client)->HasSubscription(kOAuth2Subscription)) {
    e.app.Logger().Debug("Missing or invalid OAuth2 subscription client",
                         {{"error", client ? std::string() : client.error().Message()},
                          {"clientId", data.state}});
    return failure();
  }

  json::object message{{"state", data.state}, {"code", data.code}};
  if (!data.error.empty()) message["error"] = data.error;
  (*client)->Send({kOAuth2Subscription, json::serialize(message)});
  (*client)->Unsubscribe({kOAuth2Subscription});

  if (!data.error.empty() || data.code.empty()) {
    e.app.Logger().Debug("Failed OAuth2 redirect due to an error or missing code parameter",
                         {{"error", data.error}, {"clientId", data.state}});
    return failure();
  }
  return e.Redirect(status, kSuccessPage);
}

Result<> SettingsAppleClientSecret(core::RequestEvent& e) {
  std::string client_id, team_id, key_id, private_key;
  int64_t duration = 0;
  BodyFields body;
  body.Text("clientId", &client_id)
      .Text("teamId", &team_id)
      .Text("keyId", &key_id)
      .Text("privateKey", &private_key)
      .Int("duration", &duration);
  if (auto r = ReadBody(e, body); !r) return r;

  validation::Collector errors;
  if (client_id.empty()) errors.Add("clientId", validation::Required());
  for (auto [key, value] : {std::pair{"teamId", &team_id}, std::pair{"keyId", &key_id}}) {
    if (value->empty()) {
      errors.Add(key, validation::Required());
    } else if (strings::CountCodePoints(*value) != kAppleIdLength) {
      errors.Add(key, validation::LengthInvalid(kAppleIdLength));
    }
  }
  const std::string pem(strings::TrimUnicodeSpace(private_key));
  if (pem.empty()) {
    errors.Add("privateKey", validation::Required());
  } else if (!pem.starts_with("-----BEGIN") || pem.find("PRIVATE KEY-----") == std::string::npos) {
    errors.Add("privateKey", validation::MatchInvalid());
  }
  if (duration == 0) {
    errors.Add("duration", validation::Required());
  } else if (duration < 1) {
    errors.Add("duration", validation::MinGreaterEqual("1"));
  } else if (duration > kMaxAppleSecretDuration) {
    errors.Add("duration", validation::MaxLessEqual(std::to_string(kMaxAppleSecretDuration)));
  }
  if (auto r = errors.Finish(); !r) {
    return Fail(FirstApiError({r.error(), e.BadRequestError("Invalid client secret data.", r.error())}));
  }

  auto secret = auth::AppleClientSecret(client_id, team_id, key_id, pem,
                                        std::chrono::seconds(duration));
  if (!secret) {
    return Fail(e.BadRequestError(
        "Failed to generate client secret. Raw error: \n" + secret.error().Message(),
        secret.error()));
  }
  return e.JSON(200, json::object{{"secret", *secret}});
}

}  // namespace kd::apis
