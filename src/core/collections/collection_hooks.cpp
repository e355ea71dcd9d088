/*
 * Ties the saving and deleting of collections to the tables and views behind them.
 * RegisterCollectionHooks first bridges the model events to collection events, then binds the
 * handlers: PrepareSave fills in defaults before a save, ExecuteSave and ExecuteDelete change the
 * database around the rest of the chain. Both run that work in a transaction and point e.app at it
 * meanwhile, so later handlers write in the same transaction. The collections cache is reloaded
 * after the transaction ends, whether it succeeded or failed, and again by the hooks for failed
 * changes.
 */
#include "core/collections/collection_hooks.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/collections/collection_defaults.h"
#include "core/collections/collection_validator.h"
#include "core/collections/record_table_sync.h"
#include "core/collections/view_fields.h"
#include "core/collections/view_query.h"
#include "core/db/db_index.h"
#include "core/db/model_hook_bridge.h"
#include "dbx/builder.h"
#include "dbx/rows.h"
#include "dbx/select_query.h"
#include "tools/logger/logger.h"
#include "tools/security/random.h"

namespace kd::core {
namespace {

constexpr int kBridgePriority = -99;
constexpr int kLatePriority = 99;

void BridgeAll(const App& app) {
  // The hooks are matched by position, so their order here has to follow the members of
  // BridgedHooks.
  BridgeModelHooks(
      app,
      BridgedHooks<CollectionEvent, CollectionErrorEvent>{
          &App::OnCollectionValidate, &App::OnCollectionCreate, &App::OnCollectionCreateExecute,
          &App::OnCollectionAfterCreateSuccess, &App::OnCollectionAfterCreateError,
          &App::OnCollectionUpdate, &App::OnCollectionUpdateExecute,
          &App::OnCollectionAfterUpdateSuccess, &App::OnCollectionAfterUpdateError,
          &App::OnCollectionDelete, &App::OnCollectionDeleteExecute,
          &App::OnCollectionAfterDeleteSuccess, &App::OnCollectionAfterDeleteError},
      [](const std::shared_ptr<Model>& model) {
        // Gives null for a model that is not a collection.
        return std::dynamic_pointer_cast<Collection>(model);
      },
      [](CollectionEvent& from, auto& to) { to.model = from.collection; }, kCollectionSystemHookId,
      kBridgePriority);
}

void ReloadCacheOrWarn(const App& app, const char* message) {
  // A failed reload is only logged, so it doesn't change the result of the save or delete that
  // asked for it.
  if (auto r = app.ReloadCachedCollections(); !r) {
    app.Logger().Warn(message, {{"error", r.error().Message()}});
  }
}

// The fields' JSON without their ids: copies of source fields get fresh ids every time.
std::string FieldsShape(const FieldsList& fields) {
  boost::json::array out;
  for (const auto& f : fields.All()) {
    auto o = f->ToJSON();
    // With the ids left in, every comparison in ResaveChangedViews would differ and each view
    // would be saved again. The order of the fields still counts, as they are compared as one
    // serialized array.
    o.erase("id");
    out.push_back(std::move(o));
  }
  return boost::json::serialize(out);
}

// Saves again every view (but the excluded one) whose inferred fields no longer match.
Result<> ResaveChangedViews(const App& app, const std::string& exclude_id) {
  // Stops at the first view whose fields can't be inferred or that can't be saved. ExecuteSave
  // ignores that error, while ExecuteDelete relies on it to refuse the delete.
  auto views = app.FindAllCollections({kCollectionTypeView});
  if (!views) return Fail(views.error());
  for (const auto& view : *views) {
    if (view->Id == exclude_id) continue;
    auto fields = CreateViewFields(app, view->ViewQuery);
    if (!fields) return Fail(fields.error());
    if (FieldsShape(*fields) == FieldsShape(view->Fields)) continue;
    if (auto r = app.SaveNoValidate(view); !r) return r;
  }
  return {};
}

Result<> PrepareSave(CollectionEvent& e) {
  Collection& c = *e.collection;
  if (c.Type.empty()) c.Type = kCollectionTypeBase;
  auto now = types::NowDateTime();
  // Created is set once, for a new collection, whereas Updated moves with each save.
  if (c.IsNew()) {
    c.InitDefaultId();
    c.Created = now;
  }
  c.Updated = now;
  FieldsList rebuilt;
  rebuilt.Add(c.Fields.All());
  c.Fields = std::move(rebuilt);
  // Comes before the two steps below: the mapped fields of an auth collection are checked against
  // the completed field list, and the indexes added here may carry the generated id in their
  // names.
  InitDefaultFields(c);
  if (c.IsAuth()) c.Auth.ClearUnknownMappedFields(c.Fields);
  if (auto r = UpdateGeneratedIdIfExists(e.app, c); !r) return r;
  return e.Next();
}

Result<> ExecuteSave(CollectionEvent& e) {
  // A copy, not a reference: e.app is replaced by the transaction's app below and has to be
  // restored from this one.
  App app = e.app;
  // Stays null for a new collection, which tells the steps below that there is no old view or
  // table to start from.
  std::shared_ptr<const Collection> previous;
  if (!e.collection->IsNew()) {
    auto found = app.FindCachedCollectionByNameOrId(e.collection->Id);
    if (!found) {
      ReloadCacheOrWarn(app, "Failed to reload collections cache");
      return Fail(found.error());
    }
    previous = *found;
    // A new auth rule invalidates every auth token issued under the old one.
    if (e.collection->IsAuth() &&
        previous->Auth.AuthRule.value_or("") != e.collection->Auth.AuthRule.value_or("")) {
      // Set before the transaction, so the new secret is on the collection when e.Next() runs.
      e.collection->Auth.AuthToken.Secret = security::RandomString(50);
    }
  }
  auto r = app.RunInTransaction([&](const App& tx) -> Result<> {
    e.app = tx;
    Collection& c = *e.collection;
    if (c.IsView()) {
      // Inferred before the old view is dropped, so a query that fails here leaves the view alone.
      auto fields = CreateViewFields(tx, c.ViewQuery);
      if (!fields) return Fail(fields.error());
      if (previous) {
        // Dropped under the previous name, as the save may rename the view; the new name would
        // miss the old one.
        if (auto d = DeleteView(tx, previous->Name); !d) return d;
      }
      auto query = NormalizeViewQueryId(tx, c.ViewQuery);
      if (!query) {
        return Fail(Error::Wrapped("failed to normalize view query id: " + query.error().Message(),
                                   query.error()));
      }
      if (auto s = SaveView(tx, c.Name, *query); !s) return s;
      // The fields of a view come from its query and replace those on the collection. This has to
      // precede e.Next() for the rest of the save to see them.
      c.Fields = std::move(*fields);
    }
    if (auto n = e.Next(); !n) return n;
    // Tables are synced after e.Next(), unlike views, which are rebuilt before it. A failure here
    // still fails the transaction, including what e.Next() wrote through it.
    if (!c.IsView()) return SyncRecordTableSchema(tx, c, previous.get());
    return {};
  });
  // The event outlives the transaction, so it must not keep the transaction's app.
  e.app = app;
  // Views that read this collection may have other columns now; their errors do not fail this
  // save.
  if (r) (void)ResaveChangedViews(app, e.collection->Id);
  // Placed after the views are saved again, so the reloaded cache includes their new fields too.
  ReloadCacheOrWarn(app, "Failed to reload collections cache");
  return r;
}

Result<> ExecuteDelete(CollectionEvent& e) {
  App app = e.app;
  Collection& c = *e.collection;
  // Each exit below goes through this, so that refused and failed deletes reload the cache as
  // well.
  auto finish = [&app](Result<> r) {
    ReloadCacheOrWarn(app, "Failed to reload collections cache");
    return r;
  };
  if (c.System) return finish(Failf("[{}] system collections cannot be deleted", c.Name));
  if (c.IntegrityChecksEnabled()) {
    auto refs = app.FindCollectionReferences(c, {c.Id});
    if (!refs) {
      return finish(
          Fail(Error::Wrapped(fmt::format("[{}] failed to check collection references: {}", c.Name,
                                          refs.error().Message()),
                              refs.error())));
    }
    // The names of the referring collections go into the error, so the user can see which
    // relations to remove first.
    if (!refs->empty()) {
      std::vector<std::string> names;
      for (const auto& [referrer, fields] : *refs) names.push_back(referrer->Name);
      return finish(Failf("[{}] failed to delete due to existing relation references: {}", c.Name,
                          fmt::join(names, ", ")));
    }
  }
  auto r = app.RunInTransaction([&](const App& tx) -> Result<> {
    e.app = tx;
    // Dropped before the views are checked: a view that still reads this table then fails to infer
    // its fields, and the error returned from the transaction undoes the drop.
    Result<> dropped = c.IsView() ? DeleteView(tx, c.Name) : tx.DeleteTable(c.Name);
    if (!dropped) return dropped;
    if (c.IntegrityChecksEnabled()) {
      if (auto views = ResaveChangedViews(tx, c.Id); !views) {
        return Fail(Error::Wrapped(fmt::format("[{}] failed to delete due to existing view "
                                               "dependency: {}",
                                               c.Name, views.error().Message()),
                                   views.error()));
      }
    }
    return e.Next();
  });
  e.app = app;
  return finish(r);
}

}  // namespace

Result<bool> CollectionIdExists(const App& app, std::string_view id) {
  int64_t found = 0;
  auto r = app.DB()
               ->Select({"(1)"})
               .From({kCollectionsTable})
               .Where(dbx::HashExp({{"id", dbx::Value{std::string(id)}}}))
               .Limit(1)
               .Row(found);
  if (r) return true;
  // Only "no rows" means the id is free. Other errors are returned, so a failed query is not
  // mistaken for an unused id.
  if (r.error().Is(dbx::ErrNoRows())) return false;
  return Fail(r.error());
}

Result<> UpdateGeneratedIdIfExists(const App& app, Collection& c) {
  // Only a new collection that still has its generated id is changed; an id chosen by the caller
  // is left as it is, even if taken.
  if (!c.IsNew() || c.AutogeneratedId().empty() || c.Id != c.AutogeneratedId()) return {};
  const std::string base = c.Id;
  std::string chosen = base + "999";
  for (int i = 1; i < 999; ++i) {
    // Tries the bare id first, then numbered ones from 2 on: for "abc" that is "abc", "abc2",
    // "abc3" up to "abc998". "abc999" is what remains when all of these are taken.
    std::string candidate = i == 1 ? base : base + std::to_string(i);
    auto exists = CollectionIdExists(app, candidate);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      chosen = candidate;
      break;
    }
  }
  if (chosen == base) return {};
  c.Id = chosen;
  // Index names made from the old id follow the new one.
  for (auto& statement : c.Indexes) {
    auto index = ParseIndex(statement);
    // Indexes whose names don't contain the old id keep their statement text exactly; the others
    // are rebuilt from the parsed form.
    if (index.IndexName.find(base) == std::string::npos) continue;
    std::string renamed = index.IndexName;
    for (size_t pos = renamed.find(base); pos != std::string::npos;
         pos = renamed.find(base, pos + chosen.size())) {
      // The search resumes behind the inserted text because the new id begins with the old one;
      // resuming at pos would match it again forever. With "abc" becoming "abc2", "idx_abc_x"
      // turns into "idx_abc2_x".
      renamed.replace(pos, base.size(), chosen);
    }
    index.IndexName = renamed;
    statement = index.Build();
  }
  return {};
}

void RegisterCollectionHooks(const App& app) {
  BridgeAll(app);

  app.OnCollectionValidate().Bind(
      {ValidateCollectionOnSave, kCollectionSystemHookId, kLatePriority});
  // Creates and updates share both handlers, which tell the cases apart with IsNew().
  app.OnCollectionCreate().Bind({PrepareSave, kCollectionSystemHookId, kBridgePriority});
  app.OnCollectionUpdate().Bind({PrepareSave, kCollectionSystemHookId, kBridgePriority});
  app.OnCollectionCreateExecute().Bind({ExecuteSave, kCollectionSystemHookId, kLatePriority});
  app.OnCollectionUpdateExecute().Bind({ExecuteSave, kCollectionSystemHookId, kLatePriority});
  app.OnCollectionDeleteExecute().Bind({ExecuteDelete, kCollectionSystemHookId, kLatePriority});

  auto reload_after_error = [](CollectionErrorEvent& e) -> Result<> {
    ReloadCacheOrWarn(e.app, "Failed to reload collections cache after collection change error");
    return e.Next();
  };
  app.OnCollectionAfterCreateError().Bind(
      {reload_after_error, kCollectionSystemHookId, kBridgePriority});
  app.OnCollectionAfterUpdateError().Bind(
      {reload_after_error, kCollectionSystemHookId, kBridgePriority});
  app.OnCollectionAfterDeleteError().Bind(
      {reload_after_error, kCollectionSystemHookId, kBridgePriority});
}

}  // namespace kd::core
