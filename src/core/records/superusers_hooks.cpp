/*
 * Binds handlers to the record, mailer and collection events of the superusers collection. A
 * handler refuses an event by returning an error without calling e.Next(), or adjusts the record
 * or collection and then calls it. Saving a new superuser also has a step after e.Next(), which
 * removes the installer's account.
 */
#include "core/records/superusers_hooks.h"

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/rows.h"
#include "tools/logger/logger.h"
#include "tools/router/api_error.h"

namespace kd::core {
namespace {

constexpr char kSuperusers[] = "_superusers";

// The count and the rest of the delete share one transaction, so the checked number belongs to the
// same state the delete works on.
Result<> RefuseLastSuperuserDelete(RecordEvent& e) {
  return e.app.RunInTransaction([&e](const App& tx) -> Result<> {
    auto total = tx.CountRecords(e.record->Collection());
    if (!total) return Wrap(total.error(), "failed to fetch total superusers count");
    if (*total == 1) {
      return Fail(router::NewBadRequestError("You can't delete the only existing superuser"));
    }
    // The handlers that follow must work through the transaction's app. The outer app is put back
    // on failure too, because tx is meant for this callback only.
    App outer = e.app;
    e.app = tx;
    auto r = e.Next();
    e.app = outer;
    return r;
  });
}

// The installer's placeholder account is not needed once a real superuser exists.
void DeleteInstallerSuperuser(const App& app, const RecordPtr& created) {
  // Without this check, creating the placeholder would delete it at once.
  if (created->Email() == kInstallerSuperuserEmail) return;
  auto installer = app.FindAuthRecordByEmail(created->Collection(), kInstallerSuperuserEmail);
  if (!installer) {
    // A missing placeholder is normal and stays silent. Other failures are only logged, because
    // the new superuser is already saved and its save should not be reported as failed.
    if (!installer.error().Is(dbx::ErrNoRows())) {
      app.Logger().Warn("Failed to fetch installer superuser",
                        {{"error", installer.error().Message()}});
    }
    return;
  }
  if (auto r = app.Delete(*installer); !r) {
    app.Logger().Warn("Failed to delete installer superuser", {{"error", r.error().Message()}});
  }
}

Result<> SaveSuperuser(RecordEvent& e) {
  // Read before the save, which may change the record's new state.
  const bool is_new = e.record->IsNew();
  e.record->SetVerified(true);
  if (auto r = e.Next(); !r) return r;
  if (is_new) DeleteInstallerSuperuser(e.app, e.record);
  return {};
}

Result<> RefuseInstallerPasswordReset(MailerRecordEvent& e) {
  if (e.record && e.record->Email() == kInstallerSuperuserEmail) {
    return Fail("cannot reset the password for the installer superuser");
  }
  return e.Next();
}

// Superusers sign in with a password only (and a one-time password as a second factor).
Result<> PrepareSuperusersCollection(CollectionEvent& e) {
  Collection& c = *e.collection;
  c.Name = kSuperusers;
  c.Auth.OAuth2.Enabled = false;
  c.Auth.OAuth2.Providers.clear();
  c.Auth.PasswordAuth.Enabled = true;
  // A one-time password must not be enough by itself, so enabling it forces the second factor on.
  // With OTP off, the MFA setting stays as it is.
  if (c.Auth.OTP.Enabled) c.Auth.MFA.Enabled = true;
  return e.Next();
}

}  // namespace

// RegisterRecordHooks calls this last, so these handlers are bound after the general record
// handlers, including the delete handler of equal priority.
void RegisterSuperusersHooks(const App& app) {
  app.OnRecordDelete({kSuperusers})
      .Bind({RefuseLastSuperuserDelete, "kdSuperusersRecordDelete", -99});
  app.OnRecordCreateExecute({kSuperusers}).Bind({SaveSuperuser, "kdSuperusersRecordSaveExec", -99});
  app.OnRecordUpdateExecute({kSuperusers}).Bind({SaveSuperuser, "kdSuperusersRecordSaveExec", -99});
  app.OnMailerRecordPasswordResetSend({kSuperusers})
      .Bind({RefuseInstallerPasswordReset, "kdSuperusersInstallerPasswordReset"});
  app.OnCollectionCreateExecute({kSuperusers})
      .Bind({PrepareSuperusersCollection, "kdSuperusersCollectionSaveExec", 99});
  app.OnCollectionUpdateExecute({kSuperusers})
      .Bind({PrepareSuperusersCollection, "kdSuperusersCollectionSaveExec", 99});
}

}  // namespace kd::core
