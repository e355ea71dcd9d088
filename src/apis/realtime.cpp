#include "apis/realtime.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "apis/middlewares.h"
#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "tools/http/event_stream.h"
#include "tools/logger/logger.h"
#include "tools/security/jwt.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"
#include "tools/subscriptions/subscriptions.h"
#include "tools/types/datetime.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace json = boost::json;
using subscriptions::Message;

namespace {

constexpr size_t kClientIdLength = 40;
constexpr std::chrono::seconds kDefaultIdleTimeout{300};
constexpr size_t kMaxSubscriptions = 1000;
constexpr int64_t kMaxSubscriptionLength = 2500;
constexpr int64_t kMaxClientIdLength = 255;

// The response of a message event: what the hooks write goes to the stream at Flush.
class StreamWriter final : public http::ResponseWriter {
 public:
  explicit StreamWriter(std::shared_ptr<http::EventStream> stream) : stream_(std::move(stream)) {}
  http::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  Result<> Write(std::string_view data) override {
    pending_.append(data);
    return {};
  }
  Result<> Flush() override {
    if (pending_.empty()) return {};
    const bool pushed = stream_->Push(std::move(pending_));
    pending_.clear();
    if (!pushed) return Fail("the realtime stream is closed or too far behind");
    return {};
  }

 private:
  std::shared_ptr<http::EventStream> stream_;
  http::Headers header_;
  std::string pending_;
};

// What message events of a stream see of the request that opened it (its body is gone).
std::shared_ptr<http::Request> RequestCopy(const http::Request& r) {
  auto copy = std::make_shared<http::Request>();
  copy->method = r.method;
  copy->target = r.target;
  copy->path = r.path;
  copy->raw_query = r.raw_query;
  copy->version = r.version;
  copy->header = r.header;
  copy->remote_addr = r.remote_addr;
  copy->tls = r.tls;
  copy->context = Context::Background();
  return copy;
}

// The delivery of a client's messages to its stream: through OnRealtimeMessageSend when it has
// handlers, straight to the stream otherwise.
subscriptions::DeliveryFunc StreamDelivery(const core::App& app,
                                           std::shared_ptr<subscriptions::Client> client,
                                           std::shared_ptr<http::EventStream> stream,
                                           std::shared_ptr<http::Request> request) {
  std::weak_ptr<subscriptions::Client> weak = client;
  return [app, weak, stream, request](const Message& message) -> bool {
    auto client = weak.lock();
    if (!client) return false;
    if (app.OnRealtimeMessageSend().Length() == 0) {
      std::string sse;
      message.AppendSSE(sse, client->Id());
      return stream->Push(std::move(sse));
    }
    StreamWriter writer(stream);
    core::RealtimeMessageEvent event(app);
    event.Request = request.get();
    event.Response = &writer;
    event.auth = RealtimeClientAuth(*client);
    event.client = client;
    event.message = std::make_shared<Message>(message);
    auto sent = app.OnRealtimeMessageSend().Trigger(
        event, [](core::RealtimeMessageEvent& e) -> Result<> {
          if (auto r = e.message->WriteSSE(*e.Response, e.client->Id()); !r) return r;
          return e.Response->Flush();
        });
    if (sent) sent = writer.Flush();
    if (!sent) {
      app.Logger().Debug("Realtime connection closed (failed to deliver message)",
                         {{"clientId", client->Id()}, {"error", sent.error().Message()}});
    }
    return static_cast<bool>(sent);
  };
}

// When the request's auth token expires (its "exp", Unix seconds).
std::optional<int64_t> TokenExpiry(const http::Request& r) {
  const std::string_view token = RequestAuthToken(r);
  if (token.empty()) return std::nullopt;
  auto claims = security::ParseUnverifiedJWT(token);
  if (!claims) return std::nullopt;
  const auto* exp = claims->claims.if_contains("exp");
  if (!exp || !exp->is_number()) return std::nullopt;
  return static_cast<int64_t>(exp->to_number<double>());
}

const char* EndMessage(http::EventStream::EndReason reason) {
  using Reason = http::EventStream::EndReason;
  switch (reason) {
    case Reason::kClosed:
      return "Realtime connection closed (closed channel)";
    case Reason::kWriteFailed:
    case Reason::kOverflow:
      return "Realtime connection closed (failed to deliver message)";
    case Reason::kIdle:
    case Reason::kClientGone:
      break;
  }
  return "Realtime connection closed (cancelled request)";
}

}  // namespace

core::RecordPtr RealtimeClientAuth(const subscriptions::Client& client, bool honour_expiry) {
  const std::any value = client.Get(kRealtimeAuthKey);
  const auto* record = std::any_cast<core::RecordPtr>(&value);
  if (!record || !*record) return nullptr;
  if (honour_expiry) {
    const std::any expires = client.Get(kRealtimeAuthExpiresKey);
    const auto* at = std::any_cast<int64_t>(&expires);
    if (at && *at <= types::NowDateTime().Unix()) return nullptr;
  }
  return *record;
}

std::shared_ptr<subscriptions::Broker> RealtimeBroker(const core::App& app) {
  std::any value = app.Store().GetOrSet(kRealtimeBrokerStoreKey, []() -> std::any {
    return std::make_shared<subscriptions::Broker>();
  });
  return std::any_cast<std::shared_ptr<subscriptions::Broker>>(value);
}

Result<> RealtimeConnect(core::RequestEvent& e) {
  auto& header = e.Response->Header();
  header.Set("Content-Type", "text/event-stream");
  header.Set("Cache-Control", "no-store");
  header.Set("X-Accel-Buffering", "no");

  core::RealtimeConnectRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.client =
      std::make_shared<subscriptions::Client>(security::RandomString(kClientIdLength));
  event.idle_timeout = kDefaultIdleTimeout;
  return e.app.OnRealtimeConnectRequest().Trigger(
      event, [](core::RealtimeConnectRequestEvent& ev) -> Result<> {
        auto broker = RealtimeBroker(ev.app);
        auto client = ev.client;
        const std::string id = client->Id();
        ev.Response->WriteHeader(200);
        auto stream = http::TakeOverStream(*ev.Response);
        if (!stream) return Fail(ev.InternalServerError("Failed to initialize SSE connection."));
        stream->SetIdleTimeout(ev.idle_timeout);
        stream->OnEnd([app = ev.app, broker, id](http::EventStream::EndReason reason) {
          app.Logger().Debug(EndMessage(reason), {{"clientId", id}});
          broker->Unregister(id);
        });
        client->SetDelivery(StreamDelivery(ev.app, client, stream, RequestCopy(*ev.Request)));
        broker->Register(client);
        ev.app.Logger().Debug("Realtime connection established.", {{"clientId", id}});

        client->Send(Message{"KD_CONNECT", json::serialize(json::object{{"clientId", id}})});
        if (client->IsDiscarded()) {
          ev.app.Logger().Debug("Realtime connection closed (failed to deliver KD_CONNECT)",
                                {{"clientId", id}});
          broker->Unregister(id);
          stream->Close();
        }
        return {};
      });
}

Result<> RealtimeSetSubscriptions(core::RequestEvent& e) {
  json::object body;
  validation::Collector errors;
  std::string client_id;
  std::vector<std::string> subscriptions;
  auto read = e.BindBody(body);
  if (read) {
    if (const auto* v = body.if_contains("clientId"); v && v->is_string()) {
      client_id = v->get_string();
    } else if (v && !v->is_null()) {
      read = Fail("clientId: a text is expected");
    }
    if (const auto* v = body.if_contains("subscriptions"); read && v && !v->is_null()) {
      auto add = [&](const json::value& item) {
        if (!item.is_string()) return false;
        subscriptions.emplace_back(item.get_string());
        return true;
      };
      bool ok = true;
      if (v->is_array()) {
        for (const auto& item : v->get_array()) ok = ok && add(item);
      } else {
        ok = add(*v);  // one value of a form
      }
      if (!ok) read = Fail("subscriptions: a list of texts is expected");
    }
  }
  if (!read) return Fail(FirstApiError({read.error(), e.BadRequestError("", read.error())}));

  if (client_id.empty()) {
    errors.Add("clientId", validation::Required());
  } else if (strings::CountCodePoints(client_id) > kMaxClientIdLength) {
    errors.Add("clientId", validation::LengthOutOfRange(1, kMaxClientIdLength));
  }
  if (subscriptions.size() > kMaxSubscriptions) {
    errors.Add("subscriptions", validation::LengthTooLong(kMaxSubscriptions));
  } else {
    for (size_t i = 0; i < subscriptions.size(); ++i) {
      if (strings::CountCodePoints(subscriptions[i]) > kMaxSubscriptionLength) {
        errors.AddInside("subscriptions", std::to_string(i),
                         validation::LengthTooLong(kMaxSubscriptionLength));
      }
    }
  }
  if (auto r = errors.Finish(); !r) return Fail(e.BadRequestError("", r.error()));

  auto client = RealtimeBroker(e.app)->ClientById(client_id);
  if (!client) return Fail(e.NotFoundError("Missing or invalid client id.", client.error()));
  if (auto stored = RealtimeClientAuth(**client, /*honour_expiry=*/false)) {
    if (!e.auth || e.auth->Id != stored->Id || !e.auth->Collection() || !stored->Collection() ||
        e.auth->Collection()->Id != stored->Collection()->Id) {
      return Fail(
          e.ForbiddenError("The current and the previous request authorization don't match."));
    }
  }

  core::RealtimeSubscribeRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.client = *client;
  event.subscriptions = std::move(subscriptions);
  return e.app.OnRealtimeSubscribeRequest().Trigger(
      event, [](core::RealtimeSubscribeRequestEvent& ev) -> Result<> {
        ev.client->Set(kRealtimeAuthKey, ev.auth);
        if (auto expires = TokenExpiry(*ev.Request)) {
          ev.client->Set(kRealtimeAuthExpiresKey, *expires);
        } else {
          ev.client->Unset(kRealtimeAuthExpiresKey);
        }
        ev.client->Unsubscribe();
        ev.client->Subscribe(ev.subscriptions);
        json::array list;
        for (const auto& s : ev.subscriptions) list.emplace_back(s);
        ev.app.Logger().Debug("Realtime subscriptions updated.",
                              {{"clientId", ev.client->Id()},
                               {"subscriptions", json::serialize(list)}});
        return ev.NoContent(204);
      });
}

}  // namespace kd::apis
