// The registry of realtime clients: each client holds its topics (subscriptions with the request
// context they are evaluated with), a small keyed store, and the delivery of its messages to its
// connection.
//
// Delivery never waits on the client: a message is handed to the client's delivery function,
// which queues it on the connection (bounded there); a client whose delivery refuses a message
// is discarded. Messages to one client are delivered one at a time, in the order Send was called.
//
// Thread safety: every operation of Broker and Client may be called from any thread.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/store/store.h"

namespace kd::http {
class ResponseWriter;
}

namespace kd::subscriptions {

struct Message {
  std::string Name;  // the event name
  std::string Data;

  // Appends the event in the server-sent-events form: "id:<id>\nevent:<name>\ndata:<data>\n\n".
  void AppendSSE(std::string& out, std::string_view event_id) const;
  // Writes the same form to w.
  Result<> WriteSSE(http::ResponseWriter& w, std::string_view event_id) const;
};

// The request context a subscription is evaluated with.
struct SubscriptionOptions {
  std::map<std::string, std::string> Query;
  std::map<std::string, std::string> Headers;  // snake_case names
};

// Takes a message to the client's connection; false when the connection refuses it (gone, or
// over its queue limits).
using DeliveryFunc = std::function<bool(const Message&)>;

class Client {
 public:
  explicit Client(std::string id) : id_(std::move(id)) {}

  const std::string& Id() const { return id_; }

  // Each non-empty text is a topic, optionally followed by "?options=<URL-encoded JSON>" with
  // {"query": {...}, "headers": {...}}; the whole text is the key. Options that do not decode are
  // empty.
  void Subscribe(const std::vector<std::string>& subscriptions);
  // Removes the given subscriptions; all of them when none is given.
  void Unsubscribe(const std::vector<std::string>& subscriptions = {});
  // All subscriptions, or those whose text followed by "?" starts with one of the prefixes.
  std::map<std::string, SubscriptionOptions> Subscriptions(
      const std::vector<std::string>& prefixes = {}) const;
  bool HasSubscription(std::string_view subscription) const;

  std::any Get(const std::string& key) const;
  void Set(const std::string& key, std::any value);
  void Unset(const std::string& key);

  // Stops the deliveries; a second call does nothing.
  void Discard();
  bool IsDiscarded() const;

  // The connection's delivery; messages sent before it is set, or after Discard, are dropped.
  void SetDelivery(DeliveryFunc delivery);
  // Delivers the message (in order with the other sends); a refused delivery discards the client.
  void Send(const Message& message);

 private:
  const std::string id_;
  mutable std::shared_mutex mu_;  // guards the members below but delivery_
  std::map<std::string, SubscriptionOptions, std::less<>> subscriptions_;
  std::map<std::string, std::any> store_;
  bool discarded_ = false;
  std::mutex send_mu_;     // serialises Send; guards delivery_
  DeliveryFunc delivery_;  // guarded by send_mu_
};

using ClientPtr = std::shared_ptr<Client>;

class Broker {
 public:
  std::map<std::string, ClientPtr> Clients() const;
  // The clients in lists of at most size (1 when size is not positive).
  std::vector<std::vector<ClientPtr>> ChunkedClients(int size) const;
  int TotalClients() const;
  // "no client associated with connection ID \"<id>\"" when there is none.
  Result<ClientPtr> ClientById(const std::string& id) const;
  void Register(ClientPtr client);
  // Discards the client and forgets it; unknown ids are ignored.
  void Unregister(const std::string& id);

 private:
  store::Store<std::string, ClientPtr> clients_;
};

}  // namespace kd::subscriptions
