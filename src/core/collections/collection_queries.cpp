// Finding collections, in the database and in the process-wide cache.
#include <algorithm>

#include "core/app/app.h"
#include "core/app/base_app.h"
#include "core/collections/collection.h"
#include "core/collections/collection_lookup.h"
#include "core/collections/collections_index.h"
#include "core/db/db_retry.h"
#include "core/fields/field_relation.h"
#include "core/records/record.h"
#include "dbx/builder.h"
#include "dbx/select_query.h"
#include "tools/strings/strings.h"

namespace kd::core {
namespace {

using CachedList = std::vector<std::shared_ptr<const Collection>>;

}  // namespace

dbx::SelectQuery App::CollectionQuery() const {
  Collection model;
  return ModelQuery(model);
}

// Empty and repeated types are dropped first: {"auth", "", "auth"} filters on "auth" once. If
// nothing remains, as with {""}, there is no filter and collections of every type are returned.
Result<std::vector<std::shared_ptr<Collection>>> App::FindAllCollections(
    const std::vector<std::string>& types) const {
  auto q = CollectionQuery();
  std::vector<dbx::Arg> wanted;
  for (const auto& t : types) {
    if (t.empty()) continue;
    dbx::Arg arg = dbx::Value{t};
    if (std::find(wanted.begin(), wanted.end(), arg) == wanted.end()) wanted.push_back(arg);
  }
  if (!wanted.empty()) q.AndWhere(dbx::In("type", wanted));
  q.OrderBy({"created ASC"});
  std::vector<Collection> rows;
  if (auto r = q.All(rows); !r) return Fail(r.error());
  std::vector<std::shared_ptr<Collection>> out;
  out.reserve(rows.size());
  const std::string key = EncryptionKey();
  for (auto& row : rows) {
    out.push_back(std::make_shared<Collection>(std::move(row)));
    // One row whose secrets cannot be decrypted fails the whole call, so callers never get a
    // partial list.
    if (auto r = out.back()->DecryptSecrets(key); !r) return Fail(r.error());
  }
  return out;
}

Result<std::shared_ptr<Collection>> App::FindCollectionByNameOrId(
    std::string_view name_or_id) const {
  auto collection = std::make_shared<Collection>();
  // The id must match exactly, while the name is compared in lower case on both sides: "Posts"
  // finds a collection named "posts", but not one whose id is "posts". A miss comes back as the
  // query's own error, which the import tests for no rows to tell a new collection from a failure.
  auto r = CollectionQuery()
               .AndWhere(dbx::NewExp(
                   "[[id]]={:id} OR LOWER([[name]])={:name}",
                   {{"id", std::string(name_or_id)}, {"name", strings::ToLowerASCII(name_or_id)}}))
               .Limit(1)
               .One(static_cast<dbx::Scanner&>(*collection));
  if (!r) return Fail(r.error());
  if (auto d = collection->DecryptSecrets(EncryptionKey()); !d) return Fail(d.error());
  return collection;
}

// Inside a transaction its own snapshot comes first, so code running there sees collections it has
// changed but not yet committed. Until a reload has stored such a snapshot, the shared index
// answers. The result can be null, and callers then read the database.
std::shared_ptr<const CollectionsIndex> App::CachedIndex() const {
  if (tx_) {
    if (auto own = tx_->collections.Load()) return own;
  }
  return base_->collections();
}

std::shared_ptr<const CachedList> App::CachedCollections() const {
  auto index = CachedIndex();
  if (!index) return nullptr;
  // This pointer shares ownership of the index while pointing at the list inside it, so the list
  // stays valid even if a reload replaces the index meanwhile.
  return std::shared_ptr<const CachedList>(index, &index->All());
}

Result<std::shared_ptr<const Collection>> App::FindCachedCollectionByNameOrId(
    std::string_view name_or_id) const {
  auto index = CachedIndex();
  if (!index) {
    auto found = FindCollectionByNameOrId(name_or_id);
    if (!found) return Fail(found.error());
    return std::shared_ptr<const Collection>(std::move(*found));
  }
  // Once an index is loaded it is the final word: a miss reports no rows without asking the
  // database, so a collection written without a reload stays invisible here.
  if (const auto* found = index->Find(name_or_id)) return *found;
  return Fail(dbx::ErrNoRows());
}

Result<CachedList> App::FindCachedAuthCollections() const {
  if (auto index = CachedIndex()) return index->Auth();
  auto all = FindAllCollections({kCollectionTypeAuth});
  if (!all) return Fail(all.error());
  return CachedList(all->begin(), all->end());
}

// Names differing only in ASCII case count as equal. An empty name and a failed query both answer
// false, so a true result means the database was really asked. Pass a collection's own id in
// exclude_ids when checking an existing one, or it collides with itself.
bool App::IsCollectionNameUnique(std::string_view name,
                                 const std::vector<std::string>& exclude_ids) const {
  if (name.empty()) return false;
  auto q =
      DB()->Select({"count(*)"})
          .From({kCollectionsTable})
          .Where(dbx::NewExp("LOWER([[name]])={:name}", {{"name", strings::ToLowerASCII(name)}}));
  if (!exclude_ids.empty()) {
    std::vector<dbx::Arg> ids;
    ids.reserve(exclude_ids.size());
    for (const auto& id : exclude_ids) ids.emplace_back(std::in_place_type<dbx::Value>, id);
    q.AndWhere(dbx::NotIn("id", ids));
  }
  int64_t count = -1;
  if (!q.Row(count)) return false;
  return count == 0;
}

Result<> App::ReloadCachedCollections() const {
  // Taken before the read: a reload that read earlier never replaces one that started later.
  const uint64_t generation = base_->next_collections_generation();
  auto all = FindAllCollections();
  if (!all) return Fail(all.error());
  auto index =
      std::make_shared<const CollectionsIndex>(CachedList(all->begin(), all->end()), generation);
  if (tx_) {
    // What this transaction wrote is its own until it commits: keep the snapshot to the
    // transaction and reload the shared cache once it has ended, committed or not.
    tx_->collections.Store(std::move(index));
    // The flag lets one callback through per transaction: three reloads inside it store three
    // snapshots but register a single reload for the end. That reload goes through the parent,
    // which builds its index from a fresh read instead of taking over this snapshot.
    if (!tx_->reloads_collections_after.exchange(true)) {
      tx_->OnAfter([parent = tx_->parent](const std::optional<Error>&) {
        return parent.ReloadCachedCollections();
      });
    }
    return {};
  }
  base_->publish_collections(std::move(index));
  return {};
}

Result<std::shared_ptr<const Collection>> FindCachedCollection(const App& app,
                                                               std::string_view name_or_id) {
  return app.FindCachedCollectionByNameOrId(name_or_id);
}

}  // namespace kd::core

namespace kd::core {
namespace {

// The target is not skipped, so a collection with a relation to itself is listed among its own
// references unless its id is in exclude_ids. Collections without a matching field are left out,
// so each entry holds at least one field.
App::CollectionReferences ReferencesAmong(const std::vector<std::shared_ptr<const Collection>>& all,
                                          const Collection& target,
                                          const std::vector<std::string>& exclude_ids) {
  App::CollectionReferences out;
  for (const auto& c : all) {
    if (std::find(exclude_ids.begin(), exclude_ids.end(), c->Id) != exclude_ids.end()) continue;
    std::vector<FieldPtr> fields;
    for (const auto& f : c->Fields.All()) {
      const auto* relation = dynamic_cast<const RelationField*>(f.get());
      if (relation != nullptr && relation->CollectionId == target.Id) fields.push_back(f);
    }
    if (!fields.empty()) out.emplace_back(c, std::move(fields));
  }
  return out;
}

}  // namespace

Result<App::CollectionReferences> App::FindCollectionReferences(
    const Collection& collection, const std::vector<std::string>& exclude_ids) const {
  auto all = FindAllCollections();
  if (!all) return Fail(all.error());
  std::vector<std::shared_ptr<const Collection>> list(all->begin(), all->end());
  return ReferencesAmong(list, collection, exclude_ids);
}

Result<App::CollectionReferences> App::FindCachedCollectionReferences(
    const Collection& collection, const std::vector<std::string>& exclude_ids) const {
  auto cached = CachedCollections();
  // Without a loaded index the answer comes from the database, by the same matching rules.
  if (!cached) return FindCollectionReferences(collection, exclude_ids);
  return ReferencesAmong(*cached, collection, exclude_ids);
}

Result<> App::TruncateCollection(const Collection& collection) const {
  if (collection.IsView()) {
    return Fail("view collections cannot be truncated since they don't store their own records.");
  }
  // One copy of the collection is shared by all the records built below, and it stays alive for as
  // long as one of them does.
  auto shared = std::make_shared<const Collection>(collection);
  return RunInTransaction([&](const App& tx) -> Result<> {
    // Pages go by id past the records already handled, so a hook that keeps a record cannot make
    // this loop forever.
    std::string after;
    // With 1200 records the passes read 500, 500, 200 and 0 ids, and the empty page ends the loop.
    // Every pass runs in the same transaction, so an error in a late one also undoes the earlier
    // deletes.
    while (true) {
      std::vector<std::string> ids;
      auto q = tx.NonconcurrentDB()->Select({"id"}).From({collection.Name});
      if (!after.empty()) q.Where(dbx::NewExp("[[id]] > {:after}", {{"after", after}}));
      // The id order is what makes paging work: the last id of a page is its highest, and the next
      // page starts just above it.
      auto r = q.OrderBy({"id"}).Limit(500).Column(ids);
      if (!r) return r;
      if (ids.empty()) return {};
      std::vector<dbx::Arg> page;
      for (const auto& id : ids) {
        // The record carries nothing but its id and is marked as stored, which spares loading the
        // row. Delete hooks therefore receive a record without its other field values.
        auto record = std::make_shared<Record>(shared);
        record->SetRaw("id", boost::json::value(id));
        record->MarkAsNotNew();
        auto deleted = tx.Delete(record);
        // No rows means the record is already gone, for example because deleting an earlier one of
        // the page removed it too, and that is no failure here.
        if (!deleted && !deleted.error().Is(dbx::ErrNoRows())) return deleted;
        page.emplace_back(std::in_place_type<dbx::Value>, id);
      }
      int64_t kept = 0;
      auto counted = tx.NonconcurrentDB()
                         ->Select({"count(*)"})
                         .From({collection.Name})
                         .Where(dbx::In("id", page))
                         .Row(kept);
      if (!counted) return counted;
      // Counts which ids of this page still exist. If 3 of 500 remain, the loop moves on and those
      // 3 stay in the table; if all 500 remain, the call fails.
      if (kept == static_cast<int64_t>(ids.size())) {
        return Failf("failed to truncate {:?}: a pass deleted no record (a delete hook kept them)",
                     collection.Name);
      }
      after = ids.back();
    }
  });
}

}  // namespace kd::core
