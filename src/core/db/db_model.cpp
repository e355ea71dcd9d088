// Saving, validating and deleting models through the model hooks.
#include <fmt/format.h>

#include "core/app/app.h"
#include "core/app/app_hooks.h"
#include "core/app/base_app.h"
#include "core/app/events.h"
#include "core/db/db_retry.h"
#include "core/db/model.h"
#include "dbx/builder.h"
#include "dbx/model_query.h"
#include "dbx/select_query.h"
#include "dbx/sql_text.h"

namespace kd::core {
namespace {

// Keeps only success or failure and drops the row count, so a statement that touches zero rows
// still succeeds. DeleteRow relies on this: deleting a row that is already gone is no error, while
// UpdatedOne treats the same count as a failure.
Result<> Executed(const Result<dbx::ExecResult>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A failed conversion is not reported, so the callers judge the resulting text alone: InsertRow
// refuses an empty one, UpdateRow one that differs from the last saved id.
std::string ValueText(const dbx::Value& v) {
  std::string text;
  (void)dbx::ConvertValue(v, text);
  return text;
}

// The exported values as statement arguments, moved rather than copied.
std::map<std::string, dbx::Arg> Columns(std::map<std::string, dbx::Value>&& data) {
  std::map<std::string, dbx::Arg> columns;
  // A map is walked in key order, so each entry belongs at the end of the new map and the hint
  // spares a search.
  for (auto& [column, value] : data) columns.emplace_hint(columns.end(), column, std::move(value));
  return columns;
}

// With a null ctx the query is returned unchanged, without a context of its own.
dbx::Query WithContextIfAny(dbx::Query q, const ContextPtr& ctx) {
  if (ctx) q.WithContext(ctx);
  return q;
}

// Writes a new model's row on the single-connection handle.
Result<> InsertRow(const App& app, const ContextPtr& ctx, Model& model, bool aux) {
  auto db = aux ? app.AuxNonconcurrentDB() : app.NonconcurrentDB();
  // The exporter is tried first, so a model that is both a DBExporter and a MappedModel is written
  // from its exported values.
  if (auto* exporter = dynamic_cast<DBExporter*>(&model)) {
    auto data = exporter->DBExport(app);
    if (!data) return Fail(data.error());
    // An exported "id" wins over PK(), which only fills the gap when the export has none. After
    // this line the key is present, so at("id") below cannot throw.
    if (!data->contains("id")) data->emplace("id", model.PK());
    if (ValueText(data->at("id")).empty()) {
      return Fail("empty primary key is not allowed when using the DBExporter interface");
    }
    // The values are moved into the statement. A lock retry calls InsertRow again from the start
    // and so exports them afresh.
    return Executed(
        WithContextIfAny(db->InsertValues(model.TableName(), std::move(*data)), ctx).Execute());
  }
  auto* mapped = dynamic_cast<dbx::MappedModel*>(&model);
  if (mapped == nullptr) return Fail("the model has neither mapped columns nor an exporter");
  auto q = db->Model(*mapped);
  if (ctx) q.WithContext(ctx);
  return q.Insert();
}

// The outcome of an update: a row must have changed, or the model's row is gone (deleted meanwhile
// or never stored) and the save is not done.
Result<> UpdatedOne(const Result<dbx::ExecResult>& r) {
  if (!r) return Fail(r.error());
  if (r->rows_affected == 0) return Fail(dbx::ErrNoRows());
  return {};
}

// Writes an existing model's row on the single-connection handle.
Result<> UpdateRow(const App& app, const ContextPtr& ctx, Model& model, bool aux) {
  auto db = aux ? app.AuxNonconcurrentDB() : app.NonconcurrentDB();
  if (auto* exporter = dynamic_cast<DBExporter*>(&model)) {
    auto data = exporter->DBExport(app);
    if (!data) return Fail(data.error());
    auto id = data->find("id");
    // The export must contain the id the row was last saved under. A model loaded as "a1" whose
    // export now says "b2" stops here, before any statement is built.
    if (id == data->end() || ValueText(id->second) != model.LastSavedPK()) {
      return Fail("primary key change is not allowed");
    }
    auto where = dbx::HashExp({{"id", dbx::Value{model.LastSavedPK()}}});
    return UpdatedOne(
        WithContextIfAny(db->Update(model.TableName(), Columns(std::move(*data)), where), ctx)
            .Execute());
  }
  auto* mapped = dynamic_cast<dbx::MappedModel*>(&model);
  if (mapped == nullptr) return Fail("the model has neither mapped columns nor an exporter");
  auto q = db->Model(*mapped);
  if (ctx) q.WithContext(ctx);
  return UpdatedOne(q.Update());
}

// The row is found by the last saved id, not the current one, so changing the id in memory does
// not redirect the delete to another row.
Result<> DeleteRow(const App& app, const ContextPtr& ctx, Model& model, bool aux) {
  auto db = aux ? app.AuxNonconcurrentDB() : app.NonconcurrentDB();
  auto where = dbx::HashExp({{"id", dbx::Value{model.LastSavedPK()}}});
  return Executed(WithContextIfAny(db->Delete(model.TableName(), where), ctx).Execute());
}

// The after hooks of one kind of write.
struct AfterHooks {
  hook::TaggedHook<ModelEvent> success;
  hook::TaggedHook<ModelErrorEvent> error;
};

// The app is a separate argument because a deferred error event must carry the transaction's
// parent, not the app held by the original event.
ModelErrorEvent ErrorEventOf(const ModelEvent& e, const App& app, Error error) {
  return ModelErrorEvent{{{}, app, e.model, e.context, e.type}, std::move(error)};
}

// What a save or delete does once its chain succeeded or failed: the after hooks now, or, inside
// a transaction, once the transaction ended.
Result<> FinishWrite(const App& app, const std::shared_ptr<TxInfo>& tx, ModelEvent& event,
                     Result<> chain, AfterHooks hooks, bool is_create) {
  // A failed chain fires the error hooks at once, even inside a transaction. The insert step may
  // already have marked the model as not new before a later step failed, so a create takes the
  // mark back and the next save goes through CreateModel again.
  if (!chain) {
    if (is_create) event.model->MarkAsNew();
    ModelErrorEvent ee = ErrorEventOf(event, app, chain.error());
    auto fired = hooks.error.Trigger(ee);
    // When an error hook fails too, both errors are joined so that the cause of the failed write
    // is not lost.
    if (!fired) return Fail(Error::Join({chain.error(), fired.error()}));
    return chain;
  }
  if (tx) {
    // The event and the hooks are captured by value because the caller's locals are gone when the
    // transaction ends. The save itself returns success right away, before the outcome of the
    // transaction is known.
    tx->OnAfter([event, hooks, is_create,
                 parent = tx->parent](const std::optional<Error>& tx_error) mutable -> Result<> {
      event.app = parent;
      if (tx_error) {
        // The transaction failed after the insert had succeeded, so the model becomes new again
        // before the error hooks look at it.
        if (is_create) event.model->MarkAsNew();
        ModelErrorEvent ee = ErrorEventOf(event, parent, *tx_error);
        return hooks.error.Trigger(ee);
      }
      return hooks.success.Trigger(event);
    });
    return {};
  }
  return hooks.success.Trigger(event);
}

}  // namespace

dbx::SelectQuery App::ModelSelect(const Model& model, bool aux) const {
  auto db = aux ? AuxDB() : DB();
  std::string table = model.TableName();
  auto q = db->Select({"{{" + table + "}}.*"});
  q.From({table});
  // The hook is attached to the query built from this select, which gives it the lock retries and
  // default time-out of ModelQueryHook. The time-out is copied, so the lambda does not refer back
  // to the app.
  q.WithBuildHook([timeout = base_->config.QueryTimeout](dbx::Query& query) {
    query.WithExecHook(ModelQueryHook(timeout));
  });
  return q;
}

dbx::SelectQuery App::ModelQuery(const Model& model) const { return ModelSelect(model, false); }
dbx::SelectQuery App::AuxModelQuery(const Model& model) const { return ModelSelect(model, true); }

Result<> App::Validate(std::shared_ptr<Model> model) const {
  return ValidateWithContext(nullptr, std::move(model));
}

// PreValidate runs before the event is triggered, so its failure keeps the OnModelValidate hooks
// from running. PostValidate runs within the event's chain and uses the event's app, context and
// model.
Result<> App::ValidateWithContext(const ContextPtr& ctx, std::shared_ptr<Model> model) const {
  if (auto* pre = dynamic_cast<PreValidator*>(model.get())) {
    if (auto r = pre->PreValidate(ctx, *this); !r) return r;
  }
  ModelEvent event{{}, *this, model, ctx, kEventTypeValidate};
  return OnModelValidate().Trigger(event, [](ModelEvent& e) -> Result<> {
    if (auto* post = dynamic_cast<PostValidator*>(e.model.get())) {
      if (auto r = post->PostValidate(e.context, e.app); !r) return r;
    }
    return e.Next();
  });
}

// The null check must come first because IsNew() is called on the model. The choice between insert
// and update does not depend on whether an id is set: a BaseModel with Id "x1" that was never
// saved has an empty last saved id and is created.
Result<> App::SaveModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool validate,
                        bool aux) const {
  if (!model) return Fail("missing model");
  if (model->IsNew()) return CreateModel(ctx, std::move(model), validate, aux);
  return UpdateModel(ctx, std::move(model), validate, aux);
}

// Validation runs inside OnModelCreate but before OnModelCreateExecute, so an invalid model never
// reaches InsertRow, and its error still passes through FinishWrite to the after-error hooks.
Result<> App::CreateModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool validate,
                          bool aux) const {
  ModelEvent event{{}, *this, model, ctx, kEventTypeCreate};
  auto chain = OnModelCreate().Trigger(event, [validate, aux](ModelEvent& e) -> Result<> {
    if (validate) {
      if (auto r = e.app.ValidateWithContext(e.context, e.model); !r) return r;
    }
    return e.app.OnModelCreateExecute().Trigger(e, [aux](ModelEvent& ex) -> Result<> {
      // Only the row write is retried on a lock, so the surrounding hooks do not run again for
      // each attempt.
      auto r =
          BaseLockRetry([&ex, aux](int) { return InsertRow(ex.app, ex.context, *ex.model, aux); },
                        kDefaultMaxLockRetries);
      if (!r) return r;
      // Marked before Next(), so that what follows in the chain sees a stored model with its last
      // saved id set.
      ex.model->MarkAsNotNew();
      return ex.Next();
    });
  });
  return FinishWrite(*this, TxOf(aux), event, chain,
                     {OnModelAfterCreateSuccess(), OnModelAfterCreateError()}, true);
}

// Same nesting as CreateModel, but the new/not new mark is left alone on success and on failure,
// hence the final false given to FinishWrite.
Result<> App::UpdateModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool validate,
                          bool aux) const {
  ModelEvent event{{}, *this, model, ctx, kEventTypeUpdate};
  auto chain = OnModelUpdate().Trigger(event, [validate, aux](ModelEvent& e) -> Result<> {
    if (validate) {
      if (auto r = e.app.ValidateWithContext(e.context, e.model); !r) return r;
    }
    return e.app.OnModelUpdateExecute().Trigger(e, [aux](ModelEvent& ex) -> Result<> {
      auto r =
          BaseLockRetry([&ex, aux](int) { return UpdateRow(ex.app, ex.context, *ex.model, aux); },
                        kDefaultMaxLockRetries);
      if (!r) return r;
      return ex.Next();
    });
  });
  return FinishWrite(*this, TxOf(aux), event, chain,
                     {OnModelAfterUpdateSuccess(), OnModelAfterUpdateError()}, false);
}

// Nothing here marks the model as new after the delete. A later save therefore takes the update
// path, where UpdatedOne turns zero changed rows into ErrNoRows.
Result<> App::DeleteModel(const ContextPtr& ctx, std::shared_ptr<Model> model, bool aux) const {
  if (!model) return Fail("missing model");
  ModelEvent event{{}, *this, model, ctx, kEventTypeDelete};
  auto chain = OnModelDelete().Trigger(event, [aux](ModelEvent& e) -> Result<> {
    // Checked inside the chain rather than up front, so the refusal also reaches the after-delete
    // error hooks.
    if (e.model->LastSavedPK().empty()) {
      return Fail(
          "the model can be deleted only if it is existing and has a non-empty primary key");
    }
    return e.app.OnModelDeleteExecute().Trigger(e, [aux](ModelEvent& ex) -> Result<> {
      auto r =
          BaseLockRetry([&ex, aux](int) { return DeleteRow(ex.app, ex.context, *ex.model, aux); },
                        kDefaultMaxLockRetries);
      if (!r) return r;
      return ex.Next();
    });
  });
  return FinishWrite(*this, TxOf(aux), event, chain,
                     {OnModelAfterDeleteSuccess(), OnModelAfterDeleteError()}, false);
}

// The two flags passed by the save functions are validate and aux, in that order.
Result<> App::Save(std::shared_ptr<Model> m) const {
  return SaveModel(nullptr, std::move(m), true, false);
}
Result<> App::SaveWithContext(const ContextPtr& ctx, std::shared_ptr<Model> m) const {
  return SaveModel(ctx, std::move(m), true, false);
}
// Without validation PreValidate, the OnModelValidate hooks and PostValidate are all skipped; the
// create or update hooks still run.
Result<> App::SaveNoValidate(std::shared_ptr<Model> m) const {
  return SaveModel(nullptr, std::move(m), false, false);
}
Result<> App::SaveNoValidateWithContext(const ContextPtr& ctx, std::shared_ptr<Model> m) const {
  return SaveModel(ctx, std::move(m), false, false);
}
// The aux flag selects both the connection that is written and the transaction whose end the after
// hooks wait for.
Result<> App::AuxSave(std::shared_ptr<Model> m) const {
  return SaveModel(nullptr, std::move(m), true, true);
}
Result<> App::AuxSaveWithContext(const ContextPtr& ctx, std::shared_ptr<Model> m) const {
  return SaveModel(ctx, std::move(m), true, true);
}
Result<> App::AuxSaveNoValidate(std::shared_ptr<Model> m) const {
  return SaveModel(nullptr, std::move(m), false, true);
}
Result<> App::AuxSaveNoValidateWithContext(const ContextPtr& ctx, std::shared_ptr<Model> m) const {
  return SaveModel(ctx, std::move(m), false, true);
}
Result<> App::Delete(std::shared_ptr<Model> m) const {
  return DeleteModel(nullptr, std::move(m), false);
}
Result<> App::DeleteWithContext(const ContextPtr& ctx, std::shared_ptr<Model> m) const {
  return DeleteModel(ctx, std::move(m), false);
}
Result<> App::AuxDelete(std::shared_ptr<Model> m) const {
  return DeleteModel(nullptr, std::move(m), true);
}
Result<> App::AuxDeleteWithContext(const ContextPtr& ctx, std::shared_ptr<Model> m) const {
  return DeleteModel(ctx, std::move(m), true);
}

}  // namespace kd::core
