#include "tools/subscriptions/subscriptions.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tools/http/request.h"
#include "tools/http/response_writer.h"
#include "tools/inflector/inflector.h"

namespace kd::subscriptions {

namespace json = boost::json;

// ---- messages

void Message::AppendSSE(std::string& out, std::string_view event_id) const {
  out.reserve(out.size() + event_id.size() + Name.size() + Data.size() + 20);
  out += "id:";
  out += event_id;
  out += "\nevent:";
  out += Name;
  out += "\ndata:";
  out += Data;
  out += "\n\n";
}

Result<> Message::WriteSSE(http::ResponseWriter& w, std::string_view event_id) const {
  for (std::string_view part :
       {std::string_view("id:"), event_id, std::string_view("\n"), std::string_view("event:"),
        std::string_view(Name), std::string_view("\n"), std::string_view("data:"),
        std::string_view(Data), std::string_view("\n\n")}) {
    if (part.empty()) continue;
    if (auto r = w.Write(part); !r) return r;
  }
  return {};
}

// ---- clients

namespace {

std::string AsText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  return json::serialize(v);
}

SubscriptionOptions ParseOptions(std::string_view subscription) {
  SubscriptionOptions options;
  const size_t question = subscription.find('?');
  if (question == std::string_view::npos) return options;
  auto [query, error] = http::ParseQuery(subscription.substr(question + 1));
  auto it = query.find("options");
  if (it == query.end() || it->second.empty() || it->second.front().empty()) return options;
  boost::system::error_code ec;
  json::value decoded = json::parse(it->second.front(), ec);
  if (ec || !decoded.is_object()) return options;
  if (const auto* q = decoded.as_object().if_contains("query"); q && q->is_object()) {
    for (const auto& [key, value] : q->get_object()) options.Query[key] = AsText(value);
  }
  if (const auto* h = decoded.as_object().if_contains("headers"); h && h->is_object()) {
    for (const auto& [key, value] : h->get_object()) {
      options.Headers[inflector::Snakecase(key)] = AsText(value);
    }
  }
  return options;
}

}  // namespace

void Client::Subscribe(const std::vector<std::string>& subscriptions) {
  std::unique_lock lock(mu_);
  for (const auto& s : subscriptions) {
    if (s.empty()) continue;
    subscriptions_.insert_or_assign(s, ParseOptions(s));
  }
}

void Client::Unsubscribe(const std::vector<std::string>& subscriptions) {
  std::unique_lock lock(mu_);
  if (subscriptions.empty()) {
    subscriptions_.clear();
    return;
  }
  for (const auto& s : subscriptions) {
    if (auto it = subscriptions_.find(s); it != subscriptions_.end()) subscriptions_.erase(it);
  }
}

std::map<std::string, SubscriptionOptions> Client::Subscriptions(
    const std::vector<std::string>& prefixes) const {
  std::shared_lock lock(mu_);
  std::map<std::string, SubscriptionOptions> out;
  for (const auto& [text, options] : subscriptions_) {
    if (prefixes.empty()) {
      out.emplace(text, options);
      continue;
    }
    const std::string with_mark = text + "?";
    for (const auto& prefix : prefixes) {
      if (with_mark.starts_with(prefix)) {
        out.emplace(text, options);
        break;
      }
    }
  }
  return out;
}

bool Client::HasSubscription(std::string_view subscription) const {
  std::shared_lock lock(mu_);
  return subscriptions_.find(subscription) != subscriptions_.end();
}

std::any Client::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = store_.find(key);
  return it == store_.end() ? std::any() : it->second;
}

void Client::Set(const std::string& key, std::any value) {
  std::unique_lock lock(mu_);
  store_.insert_or_assign(key, std::move(value));
}

void Client::Unset(const std::string& key) {
  std::unique_lock lock(mu_);
  store_.erase(key);
}

void Client::Discard() {
  std::unique_lock lock(mu_);
  discarded_ = true;
}

bool Client::IsDiscarded() const {
  std::shared_lock lock(mu_);
  return discarded_;
}

void Client::SetDelivery(DeliveryFunc delivery) {
  std::lock_guard lock(send_mu_);
  if (!IsDiscarded()) delivery_ = std::move(delivery);
}

void Client::Send(const Message& message) {
  bool refused = false;
  {
    std::lock_guard lock(send_mu_);
    if (!delivery_ || IsDiscarded()) return;
    refused = !delivery_(message);
  }
  if (refused) Discard();
}

// ---- broker

std::map<std::string, ClientPtr> Broker::Clients() const {
  auto all = clients_.GetAll();
  return {all.begin(), all.end()};
}

std::vector<std::vector<ClientPtr>> Broker::ChunkedClients(int size) const {
  if (size <= 0) size = 1;
  std::vector<std::vector<ClientPtr>> chunks;
  auto all = clients_.Values();
  for (size_t i = 0; i < all.size(); i += static_cast<size_t>(size)) {
    const size_t end = std::min(all.size(), i + static_cast<size_t>(size));
    chunks.emplace_back(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return chunks;
}

int Broker::TotalClients() const { return clients_.Length(); }

Result<ClientPtr> Broker::ClientById(const std::string& id) const {
  auto client = clients_.GetOk(id);
  if (!client) return Failf("no client associated with connection ID \"{}\"", id);
  return *client;
}

void Broker::Register(ClientPtr client) {
  const std::string id = client->Id();
  clients_.Set(id, std::move(client));
}

void Broker::Unregister(const std::string& id) {
  auto client = clients_.GetOk(id);
  if (!client) return;
  (*client)->Discard();
  clients_.Remove(id);
}

}  // namespace kd::subscriptions
