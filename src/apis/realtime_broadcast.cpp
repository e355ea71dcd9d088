// The broadcasts of record changes to the realtime clients, and the upkeep of the auth records
// the clients subscribed with.
#include <boost/json/serialize.hpp>

#include "apis/realtime.h"
#include "apis/record_helpers.h"
#include "core/collections/collection.h"
#include "core/db/model.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "tools/logger/logger.h"
#include "tools/picker/picker.h"
#include "tools/routine/routine.h"
#include "tools/subscriptions/subscriptions.h"

namespace kd::apis {

namespace json = boost::json;
using subscriptions::ClientPtr;
using subscriptions::Message;

namespace {

constexpr int kChunkSize = 150;
constexpr char kRealtimeContext[] = "realtime";
constexpr std::string_view kSuperuserOnlyPrefixes[] = {"@collection.", "@request."};
constexpr char kDeleteCacheKeyPrefix[] = "delete/";

// The record a model event is about: the model itself, the record a typed model wraps, or the
// record a plain model's table and key name.
core::RecordPtr ResolveRecord(const core::App& app, const std::shared_ptr<core::Model>& model) {
  if (auto record = std::dynamic_pointer_cast<core::Record>(model)) return record;
  if (auto* proxy = dynamic_cast<core::RecordProxy*>(model.get())) return proxy->ProxyRecord();
  const std::string table = model->TableName();
  if (table == "_logs") return nullptr;
  auto collection = app.FindCachedCollectionByNameOrId(table);
  if (!collection) return nullptr;
  auto record = app.FindRecordById(*collection, model->PK());
  return record ? *record : nullptr;
}

// Whether the record matches the filter for that request (superusers included: they asked for
// it).
bool MatchesFilter(const core::App& app, const core::Record& record,
                   const std::shared_ptr<const core::RequestInfo>& info, const std::string& filter) {
  if (!info->HasSuperuserAuth()) {
    for (auto prefix : kSuperuserOnlyPrefixes) {
      if (filter.find(prefix) != std::string::npos) return false;
    }
  }
  auto matches = core::RecordMatchesFilter(app, record, info, filter);
  return matches && *matches;  // a filter that does not build matches nothing
}

std::vector<std::string> SplitExpands(const std::string& text) {
  std::vector<std::string> out;
  for (size_t from = 0; from < text.size();) {
    const size_t comma = std::min(text.find(',', from), text.size());
    if (comma > from) out.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

struct Topic {
  std::string prefix;
  const std::optional<std::string>* rule;
};

// The message of one subscription, or nothing when the subscriber may not see the record.
std::optional<Message> PrepareMessage(const core::App& app, const core::RecordPtr& record,
                                      std::string_view action, const std::string& subscription,
                                      const subscriptions::SubscriptionOptions& options,
                                      const std::optional<std::string>& rule,
                                      const core::RecordPtr& auth) {
  auto info = std::make_shared<core::RequestInfo>();
  info->Context = kRealtimeContext;
  info->Method = "GET";
  info->Query = options.Query;
  info->Headers = options.Headers;
  info->Auth = auth;
  auto allowed = app.CanAccessRecord(*record, info, rule);
  if (!allowed || !*allowed) return std::nullopt;
  const auto query_value = [&](const char* key) -> std::string {
    auto it = options.Query.find(key);
    return it == options.Query.end() ? std::string() : it->second;
  };
  if (const std::string filter = query_value("filter");
      !filter.empty() && !MatchesFilter(app, *record, info, filter)) {
    return std::nullopt;
  }

  auto copy = record->Clone();
  if (auto r = EnrichRecordsFor(app, {copy}, info, SplitExpands(query_value("expand")),
                                "[broadcastRecord] expand errors");
      !r) {
    app.Logger().Debug("[broadcastRecord] record enrich error",
                       {{"id", record->Id}, {"error", r.error().Message()}});
    return std::nullopt;
  }
  std::string data = "{\"action\":\"";
  data += action;
  data += "\",\"record\":";
  if (const std::string fields = query_value("fields"); !fields.empty()) {
    json::value picked = copy->ToJSON();
    if (auto r = picker::Pick(picked, fields); !r) {
      app.Logger().Debug("[broadcastRecord] pick fields error",
                         {{"id", record->Id}, {"error", r.error().Message()}});
      picked = copy->ToJSON();
    }
    data += json::serialize(picked);
  } else {
    copy->AppendJSON(data);
  }
  data += '}';
  return Message{subscription, std::move(data)};
}

// Sends the change to every client allowed to see it; with a delete key, the messages are kept
// in the clients' stores under that key instead.
void Broadcast(const core::App& app, const core::RecordPtr& record, std::string_view action,
               const std::string& delete_key = "") {
  auto broker = RealtimeBroker(app);
  if (broker->TotalClients() == 0) return;
  const auto& collection = record->Collection();
  if (!collection) return;
  const std::string& name = collection->Name;
  const std::string& cid = collection->Id;
  const std::vector<Topic> topics = {
      {name + "/" + record->Id + "?", &collection->ViewRule},
      {cid + "/" + record->Id + "?", &collection->ViewRule},
      {name + "/*?", &collection->ListRule},
      {cid + "/*?", &collection->ListRule},
      {name + "?", &collection->ListRule},
      {cid + "?", &collection->ListRule},
  };
  std::vector<std::string> prefixes;
  for (const auto& t : topics) prefixes.push_back(t.prefix);

  auto process = [&](const std::vector<ClientPtr>& chunk) {
    for (const auto& client : chunk) {
      if (client->IsDiscarded()) continue;
      auto matched = client->Subscriptions(prefixes);
      if (matched.empty()) continue;
      const core::RecordPtr auth = RealtimeClientAuth(*client);
      for (const auto& [text, options] : matched) {
        const std::string with_mark = text + "?";
        for (const auto& topic : topics) {
          if (!with_mark.starts_with(topic.prefix)) continue;
          auto message = PrepareMessage(app, record, action, text, options, *topic.rule, auth);
          if (!message) continue;
          if (delete_key.empty()) {
            client->Send(*message);
          } else {
            std::any kept = client->Get(delete_key);
            auto* list = std::any_cast<std::vector<Message>>(&kept);
            std::vector<Message> messages = list ? std::move(*list) : std::vector<Message>{};
            messages.push_back(std::move(*message));
            client->Set(delete_key, std::move(messages));
          }
        }
      }
    }
  };

  auto chunks = broker->ChunkedClients(kChunkSize);
  if (chunks.size() == 1) {
    process(chunks.front());
    return;
  }
  routine::WaitGroup wg;
  for (size_t i = 1; i < chunks.size(); ++i) {
    routine::FireAndForget([&process, &chunks, i] { process(chunks[i]); }, &wg);
  }
  process(chunks.front());
  wg.Wait();
}

std::string DeleteKey(const core::Model& model) {
  return kDeleteCacheKeyPrefix + model.TableName() + "/" + model.PK();
}

bool SameRecord(const core::Record& a, const core::Record& b) {
  return a.Id == b.Id && a.Collection() && b.Collection() &&
         a.Collection()->Name == b.Collection()->Name;
}

}  // namespace

void BindRealtimeBroadcasts(const core::App& app) {
  app.OnModelAfterCreateSuccess().Bind(
      {[](core::ModelEvent& e) -> Result<> {
         if (auto record = ResolveRecord(e.app, e.model)) Broadcast(e.app, record, "create");
         return e.Next();
       },
       "__kdRealtimeRecordCreate__", -99});

  app.OnModelAfterUpdateSuccess().Bind(
      {[](core::ModelEvent& e) -> Result<> {
         auto record = ResolveRecord(e.app, e.model);
         if (!record) return e.Next();
         Broadcast(e.app, record, "update");
         if (record->Collection() && record->Collection()->IsAuth()) {
           // The clients signed in as this record follow it; a new token key (a new password or
           // e-mail) ends what the old token unlocked.
           for (const auto& [id, client] : RealtimeBroker(e.app)->Clients()) {
             auto auth = RealtimeClientAuth(*client);
             if (!auth || !SameRecord(*auth, *record)) continue;
             if (auth->TokenKey() != record->TokenKey()) {
               client->Unset(kRealtimeAuthKey);
             } else {
               client->Set(kRealtimeAuthKey, record->Clone());
             }
           }
         }
         return e.Next();
       },
       "__kdRealtimeRecordUpdate__", -99});

  // Deletes are prepared while the record still exists, on the application's own connection
  // (not the transaction deleting it), and sent once the delete succeeded.
  app.OnModelDelete().Bind({[app](core::ModelEvent& e) -> Result<> {
                              if (auto record = ResolveRecord(e.app, e.model)) {
                                Broadcast(app, record, "delete", DeleteKey(*e.model));
                              }
                              return e.Next();
                            },
                            "__kdRealtimeRecordPrepareDelete__", 99});

  app.OnModelAfterDeleteSuccess().Bind(
      {[](core::ModelEvent& e) -> Result<> {
         const std::string key = DeleteKey(*e.model);
         for (const auto& [id, client] : RealtimeBroker(e.app)->Clients()) {
           std::any kept = client->Get(key);
           auto* messages = std::any_cast<std::vector<Message>>(&kept);
           if (!messages) continue;
           client->Unset(key);
           for (const auto& message : *messages) client->Send(message);
         }
         auto record = std::dynamic_pointer_cast<core::Record>(e.model);
         if (record && record->Collection() && record->Collection()->IsAuth()) {
           for (const auto& [id, client] : RealtimeBroker(e.app)->Clients()) {
             auto auth = RealtimeClientAuth(*client);
             if (auth && SameRecord(*auth, *record)) client->Unset(kRealtimeAuthKey);
           }
         }
         return e.Next();
       },
       "__kdRealtimeRecordDelete__", -99});

  app.OnModelAfterDeleteError().Bind({[](core::ModelErrorEvent& e) -> Result<> {
                                        const std::string key = DeleteKey(*e.model);
                                        for (const auto& [id, client] :
                                             RealtimeBroker(e.app)->Clients()) {
                                          client->Unset(key);
                                        }
                                        return e.Next();
                                      },
                                      "__kdRealtimeRecordDeleteError__", -99});
}

}  // namespace kd::apis
