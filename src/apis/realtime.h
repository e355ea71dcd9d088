// The realtime API: clients hold a server-sent-events stream open (GET /api/realtime), choose
// their topics (POST /api/realtime), and receive every create, update and delete of a record
// that the collection's rules let them see.
//
// A stream holds no thread while it waits: the connection writes what is pushed to it. Every
// message passes OnRealtimeMessageSend before it is queued on the stream; a client whose stream
// refuses a message (gone, or too far behind) is discarded.
#pragma once

#include <memory>

#include "core/app/events.h"

namespace kd::subscriptions {
class Broker;
class Client;
}  // namespace kd::subscriptions

namespace kd::apis {

inline constexpr char kRealtimeBrokerStoreKey[] = "__kdRealtimeBroker__";
// The client store key of the auth record a client subscribed with.
inline constexpr char kRealtimeAuthKey[] = "auth";
// The client store key of the time its auth token expires (Unix seconds): the stored auth
// record counts no longer after it.
inline constexpr char kRealtimeAuthExpiresKey[] = "authExpires";

// The auth record the client subscribed with, if any; with honour_expiry, none once the token it
// subscribed with has expired.
std::shared_ptr<core::Record> RealtimeClientAuth(const subscriptions::Client& client,
                                                 bool honour_expiry = true);

// The application's registry of realtime clients.
std::shared_ptr<subscriptions::Broker> RealtimeBroker(const core::App& app);

Result<> RealtimeConnect(core::RequestEvent& e);
Result<> RealtimeSetSubscriptions(core::RequestEvent& e);

// Binds the broadcasts of record changes, and the upkeep of the clients' auth records, to the
// application's model hooks (fixed ids: binding again replaces them).
void BindRealtimeBroadcasts(const core::App& app);

}  // namespace kd::apis
