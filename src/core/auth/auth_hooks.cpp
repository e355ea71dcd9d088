/*
 * Keeps the records that point at an auth record through collectionRef and recordRef consistent
 * with their target. RecordRefHooks checks both references on validation and, when a referenced
 * collection or record is deleted, removes the referring records in the same transaction through
 * NextThen and DeleteRefs. RegisterAuthHooks applies this to the auth origin, MFA, OTP and
 * external auth collections. It also clears auth origins and MFAs after a password change and
 * schedules the hourly removal of expired MFAs and OTPs.
 */
#include "core/auth/auth_hooks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/auth/auth_origin.h"
#include "core/auth/mfa.h"
#include "core/auth/otp.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/auth/external_auth.h"
#include "core/records/record_queries.h"
#include "dbx/expression.h"
#include "tools/cron/cron.h"
#include "tools/logger/logger.h"
#include "tools/validation/validation.h"

namespace kd::core {

namespace {

constexpr int kRefHooksPriority = 99;

bool Allowed(const std::vector<std::string>& types, const Collection& collection) {
  return std::ranges::find(types, collection.Type) != types.end();
}

// The field errors of the two references, or nothing when both hold.
Result<> ValidateRefs(const App& app, const Record& record,
                      const std::vector<std::string>& allowed_types) {
  using validation::FieldError;
  validation::Collector errors;
  const std::string collection_id = record.GetString("collectionRef");
  // Each check needs the one before it, so the first failure ends the validation: the record can
  // only be looked up in a collection that exists and has an allowed type.
  if (collection_id.empty()) {
    errors.Add("collectionRef", validation::Required());
    return errors.Finish();
  }
  auto collection = app.FindCachedCollectionByNameOrId(collection_id);
  // The lookup also accepts a name, but the delete hooks match collectionRef against the
  // collection's Id. A reference holding "users" would be found here and then missed on deletion,
  // so only the exact Id passes.
  if (!collection || (*collection)->Id != collection_id) {
    errors.Add("collectionRef",
               FieldError{"validation_invalid_collection_id", "Missing or invalid collection."});
    return errors.Finish();
  }
  if (!Allowed(allowed_types, **collection)) {
    errors.Add("collectionRef",
               FieldError{"validation_invalid_collection_type",
                          fmt::format("Invalid collection type - must be {}.",
                                      fmt::join(allowed_types, ", "))});
    return errors.Finish();
  }
  const std::string record_id = record.GetString("recordRef");
  if (record_id.empty()) {
    errors.Add("recordRef", validation::Required());
  } else if (!app.FindRecordById(*collection, record_id)) {
    errors.Add("recordRef", FieldError{"validation_invalid_record", "Missing or invalid record."});
  }
  return errors.Finish();
}

// Deletes the records of the reference collection matching the conditions.
Result<> DeleteRefs(const App& app, const std::string& collection_name,
                    const dbx::ExpressionPtr& where) {
  auto refs = app.FindAllRecords(collection_name, {where});
  if (!refs) return Fail(refs.error());
  // The records go one by one through app.Delete instead of in a bulk statement, so that delete
  // hooks, such as the one that drops an OTP's failure count, get to see them. The first error
  // stops the loop and is handed back to the transaction in NextThen.
  for (auto& ref : *refs) {
    if (auto r = app.Delete(ref); !r) return r;
  }
  return {};
}

// Runs the rest of the chain of e, then then_fn, in one transaction.
template <class Event>
Result<> NextThen(Event& e, const std::function<Result<>(const App& tx)>& then_fn) {
  return e.app.RunInTransaction([&](const App& tx) -> Result<> {
    // While the rest of the chain runs, e.app is the transaction's handle, so later handlers that
    // use it work inside the same transaction. The outer handle is put back on success and on
    // failure alike, because the event outlives the transaction. If the chain fails, then_fn is
    // not run and the references stay.
    App outer = e.app;
    e.app = tx;
    auto r = e.Next();
    e.app = outer;
    if (!r) return r;
    return then_fn(tx);
  });
}

// Compares the stored hashes, not plain passwords. A record without an original state counts as
// unchanged.
bool PasswordChanged(const Record& record) {
  auto original = record.Original();
  return original && original->GetString("password:hash") != record.GetString("password:hash");
}

// A new password: the devices and pending second factors of the old one are forgotten.
void ForgetSessionsOnNewPassword(const App& app) {
  app.OnRecordAfterUpdateSuccess().Bind(
      {[](RecordEvent& e) -> Result<> {
         // The update has already succeeded at this point, so a failed cleanup is logged as a
         // warning and the chain goes on. The two deletions are independent: MFAs are still
         // removed when the auth origins could not be.
         if (e.record->Collection() && e.record->Collection()->IsAuth() &&
             PasswordChanged(*e.record)) {
           const std::vector<logger::Attr> ids = {{"recordId", e.record->Id},
                                                  {"collectionId", e.record->Collection()->Id}};
           if (auto r = DeleteAllAuthOriginsByRecord(e.app, *e.record); !r) {
             auto attrs = ids;
             attrs.insert(attrs.begin(), {"error", r.error().Message()});
             e.app.Logger().Warn("Failed to delete all previous auth origin fingerprints", attrs);
           }
           if (auto r = DeleteAllMFAsByRecord(e.app, *e.record); !r) {
             auto attrs = ids;
             attrs.insert(attrs.begin(), {"error", r.error().Message()});
             e.app.Logger().Warn("Failed to delete all previous mfas", attrs);
           }
         }
         return e.Next();
       },
       "", kRefHooksPriority});
}

}  // namespace

void RecordRefHooks(const App& app, const std::string& collection_name,
                    std::vector<std::string> allowed_types) {
  app.OnRecordValidate({collection_name})
      .Bind({[allowed_types](RecordEvent& e) -> Result<> {
               if (auto r = ValidateRefs(e.app, *e.record, allowed_types); !r) return r;
               return e.Next();
             },
             "", kRefHooksPriority});

  app.OnCollectionDeleteExecute().Bind(
      {[collection_name, allowed_types](CollectionEvent& e) -> Result<> {
         // Deleting the reference collection itself, or a collection whose type may not be
         // referenced, leaves no references to clean up.
         if (e.collection->Name == collection_name || !Allowed(allowed_types, *e.collection)) {
           return e.Next();
         }
         // Copied before the chain runs, so nothing a later handler does to e.collection can
         // change which references are deleted.
         const std::string id = e.collection->Id;
         return NextThen(e, [&](const App& tx) {
           return DeleteRefs(tx, collection_name,
                             dbx::HashExp({{"collectionRef", dbx::Value{id}}}));
         });
       },
       "", kRefHooksPriority});

  app.OnRecordDeleteExecute().Bind(
      {[collection_name, allowed_types](RecordEvent& e) -> Result<> {
         const auto& collection = e.record->Collection();
         // Besides skipping unrelated records, this ends the recursion: DeleteRefs calls
         // app.Delete, which can bring a referring record back to this hook, where its own
         // collection name matches and it passes straight through.
         if (!collection || collection->Name == collection_name ||
             !Allowed(allowed_types, *collection)) {
           return e.Next();
         }
         const std::string collection_id = collection->Id;
         const std::string record_id = e.record->Id;
         return NextThen(e, [&](const App& tx) {
           // Both ids must match, so a record with the same id in another collection keeps its
           // references.
           return DeleteRefs(tx, collection_name,
                             dbx::HashExp({{"collectionRef", dbx::Value{collection_id}},
                                           {"recordRef", dbx::Value{record_id}}}));
         });
       },
       "", kRefHooksPriority});
}

void RegisterAuthHooks(const App& app) {
  for (const char* name : {kAuthOriginsCollectionName, kMFAsCollectionName, kOTPsCollectionName,
                           kExternalAuthsCollectionName}) {
    RecordRefHooks(app, name, {kCollectionTypeAuth});
  }
  RegisterExternalAuthHooks(app);
  ForgetSessionsOnNewPassword(app);
  // Runs at minute 0 of every hour. The weak handle keeps the job from holding the application
  // alive.
  app.Cron().MustAdd(kMFACleanupJobId, "0 * * * *", [weak = app.Weak()] {
    auto app = weak.Lock();
    if (!app) return;
    if (auto r = DeleteExpiredMFAs(*app); !r) {
      app->Logger().Warn("Failed to delete expired MFA sessions", {{"error", r.error().Message()}});
    }
  });
  app.Cron().MustAdd(kOTPCleanupJobId, "0 * * * *", [weak = app.Weak()] {
    auto app = weak.Lock();
    if (!app) return;
    if (auto r = DeleteExpiredOTPs(*app); !r) {
      app->Logger().Warn("Failed to delete expired OTP sessions", {{"error", r.error().Message()}});
    }
  });
  // However an OTP goes (used, expired, with its record), its count of wrong passwords goes too.
  app.OnRecordAfterDeleteSuccess({kOTPsCollectionName})
      .Bind({[](RecordEvent& e) -> Result<> {
               ForgetOTPFailures(e.app, e.record->Id);
               return e.Next();
             },
             "", kRefHooksPriority});
}

}  // namespace kd::core
