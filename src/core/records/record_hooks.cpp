#include "core/records/record_hooks.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/db/model_hook_bridge.h"
#include "core/fields/field_relation.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "core/records/superusers_hooks.h"
#include "dbx/builder.h"
#include "tools/inflector/inflector.h"
#include "tools/strings/strings.h"
#include "tools/types/quote.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

constexpr int kBridgePriority = -99;
constexpr int kLatePriority = 99;
// Records referring to a deleted one are read in pages of this size.
constexpr int64_t kCascadePageSize = 4000;

using Action = std::function<Result<>()>;

// ---- model hooks -> record hooks

// The record a model event is about: the model itself or the record a proxy wraps.
RecordPtr RecordOf(const std::shared_ptr<Model>& model) {
  if (auto record = std::dynamic_pointer_cast<Record>(model)) return record;
  if (auto* proxy = dynamic_cast<RecordProxy*>(model.get())) return proxy->ProxyRecord();
  return nullptr;
}

// A proxy keeps its own model in the model event: only app, context, type and error go back.
void BridgeAll(const App& app) {
  BridgeModelHooks(
      app,
      BridgedHooks<RecordEvent, RecordErrorEvent>{
          &App::OnRecordValidate, &App::OnRecordCreate, &App::OnRecordCreateExecute,
          &App::OnRecordAfterCreateSuccess, &App::OnRecordAfterCreateError, &App::OnRecordUpdate,
          &App::OnRecordUpdateExecute, &App::OnRecordAfterUpdateSuccess,
          &App::OnRecordAfterUpdateError, &App::OnRecordDelete, &App::OnRecordDeleteExecute,
          &App::OnRecordAfterDeleteSuccess, &App::OnRecordAfterDeleteError},
      RecordOf, [](RecordEvent&, auto&) {}, kRecordSystemHookId, kBridgePriority);
}

// ---- field interceptors

// Runs the action inside the interceptors of the record's fields: the last intercepting field
// is the outermost, the first one runs right around the action. Each level hands the next one a
// small callable (a pointer and an index) that std::function keeps without allocating.
class InterceptorChain {
 public:
  InterceptorChain(RecordEvent& e, std::string_view action_name, const Action& action)
      : e_(e), action_name_(action_name), action_(action) {}

  // Runs the interceptors of the first `count` fields around the action.
  Result<> Run(size_t count) const {
    const auto& caps = e_.record->Collection()->Fields.Capabilities();
    while (count > 0 && caps[count - 1].interceptor == nullptr) --count;
    if (count == 0) return action_();
    const auto* interceptor = caps[count - 1].interceptor;
    return interceptor->Intercept(e_.context, e_.app, *e_.record, action_name_,
                                  [this, count] { return Run(count - 1); });
  }

 private:
  RecordEvent& e_;
  std::string_view action_name_;
  const Action& action_;
};

Result<> Intercepted(RecordEvent& e, std::string_view action_name, const Action& action) {
  const auto collection = e.record->Collection();  // owns the fields the chain points at
  if (!collection) return action();
  return InterceptorChain(e, action_name, action).Run(collection->Fields.Capabilities().size());
}

// Binds an interceptor handler whose final action is given.
template <class Ev>
void BindIntercepted(hook::TaggedHook<Ev> hook, int priority, const char* action_name,
                     std::function<Result<>(Ev&)> final_action) {
  hook.Bind({[action_name, final_action](Ev& e) -> Result<> {
               return Intercepted(e, action_name, [&e, &final_action] { return final_action(e); });
             },
             kRecordSystemHookId, priority});
}

template <class Ev>
Result<> Continue(Ev& e) {
  return e.Next();
}

// ---- validation

Result<> ValidateValues(RecordEvent& e) {
  validation::Collector errors;
  for (const auto& field : e.record->Collection()->Fields.All()) {
    errors.Add(field->GetName(), field->ValidateValue(e.context, e.app, *e.record));
  }
  if (auto r = errors.Finish(); !r) return r;
  return e.Next();
}

// ---- save execution

// A unique-constraint failure of the write as the validation errors of the fields it names.
Error NormalizeUniqueError(const Error& error, const Collection& collection) {
  if (error.As<validation::Errors>() != nullptr) return error;
  std::string text = strings::ToLowerASCII(error.Message());
  if (text.find("unique constraint failed") == std::string::npos) return error;
  std::replace(text.begin(), text.end(), ',', ' ');
  text += ' ';
  const std::string prefix = " " + strings::ToLowerASCII(collection.Name) + ".";

  validation::Errors errors;
  for (const auto& field : collection.Fields.All()) {
    std::string needle = prefix + strings::ToLowerASCII(field->GetName()) + " ";
    if (text.find(needle) != std::string::npos) {
      errors.entries.emplace(field->GetName(), validation::FieldError{"validation_not_unique",
                                                                      "Value must be unique"});
    }
  }
  if (errors.Empty()) return error;
  return errors.ToError();
}

// Auth records: a changed password or e-mail renews the token key (unless the caller set one),
// and the id must not be taken by a record of another auth collection.
Result<> CheckAuthRecordSave(RecordEvent& e) {
  Record& record = *e.record;
  const auto& collection = record.Collection();
  if (!record.IsNew()) {
    auto stored = e.app.FindRecordById(collection, record.LastSavedPK());
    if (!stored) return Fail(stored.error());
    const bool password_changed =
        (*stored)->GetString("password:hash") != record.GetString("password:hash");
    if ((*stored)->TokenKey() == record.TokenKey() &&
        (password_changed || (*stored)->Email() != record.Email())) {
      record.RefreshTokenKey();
    }
  }

  auto auth_collections = e.app.FindCachedAuthCollections();
  if (!auth_collections) {
    return Wrap(auth_collections.error(),
                "unable to fetch the auth collections for cross-id unique check");
  }
  for (const auto& other : *auth_collections) {
    if (other->Id == collection->Id) continue;
    auto found =
        e.app.CountRecords(other, {dbx::HashExp({{other->Name + ".id", dbx::Value{record.Id}}})});
    if (!found) return Fail(found.error());
    if (*found > 0) {
      validation::Errors errors;
      errors.entries.emplace("id", validation::FieldError{"validation_invalid_auth_id",
                                                          "Invalid or duplicated auth record id."});
      return Fail(errors.ToError());
    }
  }
  return {};
}

Result<> ExecuteSave(RecordEvent& e) {
  const auto collection = e.record->Collection();
  if (collection->IsAuth()) {
    if (auto r = CheckAuthRecordSave(e); !r) return r;
  }
  auto r = e.Next();
  if (!r) return Fail(NormalizeUniqueError(r.error(), *collection));
  return {};
}

// ---- delete execution and cascades

// The condition that selects the records of the referring collection whose relation field holds
// the id.
dbx::ExpressionPtr ReferenceCondition(const Collection& referring, const RelationField& field,
                                      const std::string& id) {
  const std::string column =
      inflector::Columnify(referring.Name) + "." + inflector::Columnify(field.GetName());
  if (!field.IsMultiple()) return dbx::HashExp({{column, dbx::Value{id}}});
  return dbx::Exists(dbx::NewExp(
      fmt::format("SELECT 1 FROM json_each(CASE WHEN json_valid([[{0}]]) THEN [[{0}]] ELSE "
                  "json_array([[{0}]]) END) {{{{__je__}}}} WHERE [[__je__.value]]={{:jevalue}}",
                  column),
      {{"jevalue", id}}));
}

// Removes the deleted id from one referring record: deleted with it (cascade), refused
// (required), or saved with the shorter list.
Result<> DetachReference(const App& app, const Collection& referring, const RelationField& field,
                         const RecordPtr& record, const std::string& deleted_id) {
  auto ids = record->GetStringSlice(field.GetName());
  std::erase(ids, deleted_id);
  if (field.CascadeDelete && ids.empty()) return app.Delete(record);
  if (field.Required && ids.empty()) {
    return Failf(
        "the record cannot be deleted because it is part of a required reference in record {} ({} "
        "collection)",
        record->Id, referring.Name);
  }
  boost::json::array list;
  for (auto& id : ids) list.emplace_back(id);
  record->Set(field.GetName(), list);
  return app.SaveNoValidate(record);
}

Result<> CascadeField(const App& app, const Record& deleted,
                      const std::shared_ptr<const Collection>& referring,
                      const RelationField& field) {
  auto condition = ReferenceCondition(*referring, field, deleted.Id);
  const std::string id_column = inflector::Columnify(referring->Name) + ".id";
  const bool self = referring->Id == deleted.Collection()->Id;

  // Pages go by id past the records already handled, so a hook that keeps a record cannot make
  // this loop forever; a page that changed nothing is reported.
  std::string after;
  while (true) {
    auto q = app.RecordQuery(referring);
    if (!q) return Fail(q.error());
    q->AndWhere(condition);
    if (self)
      q->AndWhere(dbx::NewExp("[[" + id_column + "]] != {:selfId}", {{"selfId", deleted.Id}}));
    if (!after.empty()) {
      q->AndWhere(dbx::NewExp("[[" + id_column + "]] > {:after}", {{"after", after}}));
    }
    q->OrderBy({id_column}).Limit(kCascadePageSize);
    auto page = ScanRecords(*q, referring);
    if (!page) return Fail(page.error());
    if (page->empty()) return {};

    std::vector<dbx::Arg> page_ids;
    for (const auto& record : *page) {
      page_ids.emplace_back(std::in_place_type<dbx::Value>, record->Id);
      if (auto r = DetachReference(app, *referring, field, record, deleted.Id); !r) return r;
    }
    auto still = app.CountRecords(referring, {condition, dbx::In(id_column, page_ids)});
    if (!still) return Fail(still.error());
    if (*still == static_cast<int64_t>(page->size())) {
      return Failf("failed to remove the references to {} from {}: a pass changed no record",
                   types::QuoteGo(deleted.Id), types::QuoteGo(referring->Name));
    }
    if (static_cast<int64_t>(page->size()) < kCascadePageSize) return {};
    after = page->back()->Id;
  }
}

Result<> Cascade(const App& app, const Record& deleted, App::CollectionReferences references) {
  std::sort(references.begin(), references.end(),
            [](const auto& a, const auto& b) { return a.first->Name < b.first->Name; });
  for (const auto& [referring, fields] : references) {
    if (referring->IsView()) continue;
    for (const auto& field : fields) {
      const auto* relation = dynamic_cast<const RelationField*>(field.get());
      if (relation == nullptr) {
        return Fail("only RelationField is supported at the moment, got " + field->Type());
      }
      if (auto r = CascadeField(app, deleted, referring, *relation); !r) return r;
    }
  }
  return {};
}

Result<> ExecuteDelete(RecordEvent& e) {
  auto references = e.app.FindCachedCollectionReferences(*e.record->Collection());
  if (!references) return Fail(references.error());
  return e.app.RunInTransaction([&](const App& tx) -> Result<> {
    App outer = e.app;
    e.app = tx;
    auto r = e.Next();
    if (r) r = Cascade(tx, *e.record, std::move(*references));
    e.app = outer;
    return r;
  });
}

Result<> RefuseViewRecordDelete(RecordEvent& e) {
  if (e.record->Collection()->IsView()) return Fail("view records cannot be deleted");
  return e.Next();
}

}  // namespace

void RegisterRecordHooks(const App& app) {
  BridgeAll(app);

  namespace ic = interceptor;
  BindIntercepted<RecordEvent>(app.OnRecordValidate(), kLatePriority, ic::kValidate,
                               ValidateValues);
  BindIntercepted<RecordEvent>(app.OnRecordCreate(), kBridgePriority, ic::kCreate,
                               Continue<RecordEvent>);
  BindIntercepted<RecordEvent>(app.OnRecordCreateExecute(), kLatePriority, ic::kCreateExecute,
                               ExecuteSave);
  BindIntercepted<RecordEvent>(app.OnRecordAfterCreateSuccess(), kBridgePriority, ic::kAfterCreate,
                               Continue<RecordEvent>);
  BindIntercepted<RecordErrorEvent>(app.OnRecordAfterCreateError(), kBridgePriority,
                                    ic::kAfterCreateError, Continue<RecordErrorEvent>);
  BindIntercepted<RecordEvent>(app.OnRecordUpdate(), kBridgePriority, ic::kUpdate,
                               Continue<RecordEvent>);
  BindIntercepted<RecordEvent>(app.OnRecordUpdateExecute(), kLatePriority, ic::kUpdateExecute,
                               ExecuteSave);
  BindIntercepted<RecordEvent>(app.OnRecordAfterUpdateSuccess(), kBridgePriority, ic::kAfterUpdate,
                               Continue<RecordEvent>);
  BindIntercepted<RecordErrorEvent>(app.OnRecordAfterUpdateError(), kBridgePriority,
                                    ic::kAfterUpdateError, Continue<RecordErrorEvent>);
  BindIntercepted<RecordEvent>(app.OnRecordDelete(), kBridgePriority, ic::kDelete,
                               RefuseViewRecordDelete);
  BindIntercepted<RecordEvent>(app.OnRecordDeleteExecute(), kLatePriority, ic::kDeleteExecute,
                               ExecuteDelete);
  BindIntercepted<RecordEvent>(app.OnRecordAfterDeleteSuccess(), kBridgePriority, ic::kAfterDelete,
                               Continue<RecordEvent>);
  BindIntercepted<RecordErrorEvent>(app.OnRecordAfterDeleteError(), kBridgePriority,
                                    ic::kAfterDeleteError, Continue<RecordErrorEvent>);

  RegisterSuperusersHooks(app);
}

}  // namespace kd::core
