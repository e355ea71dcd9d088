// Create and update of the record API.
#include <boost/json/value.hpp>

#include "apis/record_crud.h"
#include "apis/record_crud_common.h"
#include "apis/record_helpers.h"
#include "core/collections/collection.h"
#include "core/fields/field_password.h"
#include "core/records/record.h"
#include "core/records/record_field_resolver.h"
#include "core/records/record_queries.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"
#include "forms/record_upsert.h"
#include "search/filter.h"
#include "tools/inflector/inflector.h"
#include "tools/security/random.h"

namespace kd::apis {

namespace {

namespace json = boost::json;
using core::Collection;
using core::RequestInfo;

constexpr char kCreateParamPrefix[] = "__kd_create__";
constexpr char kOAuth2Context[] = "oauth2";
constexpr size_t kGeneratedPasswordLength = 30;

// The create rule, and the manage rule of an auth collection, checked against the record as it
// would be stored and before anything is written: its column values form a one-row table that
// the rules' queries read in place of the collection's table (a copy of the collection under
// another name and id).
Result<> CheckCreateRules(core::RequestEvent& e,
                          const std::shared_ptr<const Collection>& collection,
                          const std::shared_ptr<const RequestInfo>& info,
                          const core::Record& record, forms::RecordUpsert& form) {
  // Read unchecked, so CreateRule must be set; the caller tests that first.
  const std::string& rule = *collection->CreateRule;
  const auto& manage_rule = collection->Auth.ManageRule;
  // The manage rule counts only for a signed-in request on an auth collection, and only while the
  // form lacks manage access. Unset and empty both mean that nobody manages.
  const bool manage_check = !form.HasManageAccess() && collection->IsAuth() && info->Auth &&
                            manage_rule && !manage_rule->empty();
  if (rule.empty() && !manage_check) return {};  // nothing to ask of the stored form

  const std::string suffix = kCreateParamPrefix + security::PseudorandomString(6);
  // The changes below go to a clone, so the temporary id and the cleared verified flag never reach
  // the record that is stored.
  auto dummy = record.Clone();
  if (dummy->Id.empty()) dummy->SetRaw("id", json::value("__temp_id__" + suffix));
  // The rules see the account as unverified, whatever the submitted data says.
  if (collection->IsAuth()) dummy->SetVerified(false);
  auto columns = dummy->DBExport(e.app);
  if (!columns) {
    return Fail(e.BadRequestError("Failed to create record.",
                                  columns.error().Wrap("dummy DBExport error")));
  }

  // The collection is shared and const, so the name and id are changed on a copy, which keeps the
  // fields and rules.
  auto dummy_collection = std::make_shared<Collection>(*collection);
  dummy_collection->Name = collection->Name + inflector::Columnify(suffix);
  dummy_collection->Id = collection->Id + suffix;
  std::string selects;
  dbx::Params params;
  // A column "title" adds "{:__kd_create__title} AS [[title]]" to the list, so its value travels
  // as a bound parameter and not as SQL text.
  for (auto& [column, value] : *columns) {
    const std::string param = kCreateParamPrefix + column;
    if (!selects.empty()) selects += ", ";
    selects += "{:" + param + "} AS [[" + column + "]]";
    params.insert_or_assign(param, std::move(value));
  }
  const std::string with = "WITH {{" + dummy_collection->Name + "}} as (SELECT " + selects + ")";
  // Each check gets a fresh query, because the filter and the limit change the one they are given.
  // On a shared query the manage rule would be added to the create rule.
  auto dummy_query = [&] {
    auto q = e.app.DB()->Select({"(1)"});
    q.PreFragment(with).From({dummy_collection->Name}).AndBind(params);
    return q;
  };

  if (!rule.empty()) {
    auto query = dummy_query();
    if (auto r = RuleFilter(e.app, dummy_collection, info, rule)(query); !r) {
      return Fail(e.BadRequestError("Failed to create record.",
                                    r.error().Wrap("create rule build expression failure")));
    }
    int found = 0;
    // found only takes up the selected 1. What decides is whether Row succeeds, and its failure
    // refuses the create.
    if (auto r = query.Limit(1).Row(found); !r) {
      return Fail(
          e.BadRequestError("Failed to create record.", r.error().Wrap("create rule failure")));
    }
  }
  if (manage_check) {
    auto query = dummy_query();
    // Failing the manage rule does not refuse the create; the form just goes on without manager
    // access.
    if (HasAuthManageAccess(e.app, dummy_collection, info, query)) form.GrantManagerAccess();
  }
  return {};
}

}  // namespace

// Resolves the submitted data for a new record, loads it into the form, then lets the hooks run
// around the rule checks, the save and the answer. The returned action owns the finalizer, which
// run refers to during each call.
RecordAction RecordCreate(RecordFinalizer finalizer) {
  return [finalizer = std::move(finalizer)](core::RequestEvent& e) -> Result<> {
    auto request = StartRecordRequest(e, "create", /*writes=*/true);
    if (!request) return Fail(request.error());
    const auto collection = request->collection;
    const auto info = request->info;
    const bool superuser = info->HasSuperuserAuth();
    // An unset rule leaves creating to superusers, whereas an empty one is set and lets the
    // request through.
    if (!superuser && !collection->CreateRule) return Fail(OnlySuperusersError());

    auto record = core::NewRecord(collection);
    auto data = RecordDataFromRequest(e, *record);
    if (!data) {
      return Fail(FirstApiError(
          {data.error(), e.BadRequestError("Failed to read the submitted data.", data.error())}));
    }
    // An OAuth2 sign-up brings no password: the account gets one nobody knows, which the
    // password rules (length, pattern) are not applied to.
    const bool generated_password =
        info->Context == kOAuth2Context && !data->contains(forms::kPasswordKey);
    if (generated_password) {
      const std::string password = security::RandomString(kGeneratedPasswordLength);
      (*data)[forms::kPasswordKey] = password;
      (*data)[forms::kPasswordConfirmKey] = password;
    }
    // The rules read the body from info, so it has to hold the resolved values before
    // CheckCreateRules runs.
    info->Body = *data;

    forms::RecordUpsert form(e.app, record);
    if (superuser) form.GrantSuperuserAccess();
    form.Load(*data);
    if (generated_password) core::ForgetPlainPassword(*record, forms::kPasswordKey);

    core::RecordRequestEvent event(e.app);
    InitRecordEvent(event, e, *request, record);
    FinalizerRun run(finalizer, "");
    auto triggered =
        e.app.OnRecordCreateRequest().Trigger(event, [&](core::RecordRequestEvent& ev) -> Result<> {
          // Hooks may have replaced the app or the record in the event, so the form takes both
          // over before anything is checked or saved.
          form.SetApp(ev.app);
          form.SetRecord(ev.record);
          if (!superuser && collection->CreateRule) {
            if (auto r = CheckCreateRules(ev, collection, info, *ev.record, form); !r) return r;
          }
          return SubmitAndRespond(ev, form, "Failed to create record.", run);
        });
    return run.AfterChain(e, triggered, event.record);
  };
}

// Reads the record twice: first by id alone, since modifiers like "tags+" need the stored values,
// then under the update rule once info carries the new body. The form works on the second copy.
RecordAction RecordUpdate(RecordFinalizer finalizer) {
  return [finalizer = std::move(finalizer)](core::RequestEvent& e) -> Result<> {
    auto request = StartRecordRequest(e, "update", /*writes=*/true);
    if (!request) return Fail(request.error());
    const auto collection = request->collection;
    const auto info = request->info;
    const std::string_view id = e.Request->PathValue("id");
    if (id.empty()) return Fail(e.NotFoundError());
    const bool superuser = info->HasSuperuserAuth();
    const auto& rule = collection->UpdateRule;
    if (!superuser && !rule) return Fail(OnlySuperusersError());

    auto stored = e.app.FindRecordById(collection, id);
    if (!stored) return Fail(e.NotFoundError("", stored.error()));
    auto data = RecordDataFromRequest(e, **stored);
    if (!data) {
      return Fail(FirstApiError(
          {data.error(), e.BadRequestError("Failed to read the submitted data.", data.error())}));
    }
    // Must come before the second read, or the rule would judge the raw body instead of the
    // resolved values.
    info->Body = *data;

    // Read again under the rule, which sees the stored record and the new values of the body.
    auto record = FindRecordUnderRule(e, *request, id, rule);
    if (!record) return Fail(record.error());

    forms::RecordUpsert form(e.app, *record);
    if (superuser) form.GrantSuperuserAccess();
    form.Load(*data);

    core::RecordRequestEvent event(e.app);
    InitRecordEvent(event, e, *request, std::move(*record));
    FinalizerRun run(finalizer, "update optFinalizer error");
    auto triggered =
        e.app.OnRecordUpdateRequest().Trigger(event, [&](core::RecordRequestEvent& ev) -> Result<> {
          form.SetApp(ev.app);
          form.SetRecord(ev.record);
          // Manager access is settled after the hooks and ahead of the save. A query that cannot
          // be built just leaves it ungranted.
          if (!form.HasManageAccess()) {
            auto query = ev.app.RecordQuery(collection);
            if (query) {
              // Goes by the primary key last saved, so a record whose id was changed since is
              // still found. The column carries the collection's name because the rule may join
              // other tables that have an id too.
              query->Select({"(1)"}).AndWhere(
                  dbx::HashExp({{collection->Name + ".id", dbx::Value{ev.record->LastSavedPK()}}}));
              if (HasAuthManageAccess(ev.app, collection, info, *query)) form.GrantManagerAccess();
            }
          }
          return SubmitAndRespond(ev, form, "Failed to update record.", run);
        });
    return run.AfterChain(e, triggered, event.record);
  };
}

}  // namespace kd::apis
