/*
 * Brings an existing database to the current layout in five ordered steps that have no way back.
 * The first step is a gate: it fails on a layout without the expected system tables, so the later
 * ones can look those collections up by name. The steps test for their change before making it,
 * which lets a current database pass through unaltered. DeriveSystemIds writes collection rows
 * directly and therefore reloads the cached collections at its end, before the next steps look up
 * and save collections.
 */
#include "migrations/upgrade_migrations.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/collections/collection.h"
#include "core/fields/field.h"
#include "core/fields/field_relation.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "tools/security/hash.h"

namespace kd::migrations {
namespace {

using core::App;
using core::CollectionPtr;

// The collections whose ids were chosen by the system before ids were derived from the names.
constexpr const char* kDerivedIdCollections[] = {"_mfas", "_otps", "_externalAuths", "_authOrigins",
                                                 "_superusers"};
// The tables whose rows name their owner's collection in "collectionRef".
constexpr const char* kRecordRefTables[] = {"_mfas", "_otps", "_externalAuths", "_authOrigins"};

// Keeps only success or failure; the result of the statement is dropped.
Result<> ExecQuery(dbx::Query query) {
  auto r = query.Execute();
  if (!r) return Fail(r.error());
  return {};
}

// A database made by this version already has the collections the upgrade would create; an
// older layout cannot be converted by this build and is refused rather than half-migrated.
Result<> MigrateOldLayout(const App& tx) {
  // Both tables must exist; having just one of them counts as the old layout.
  if (tx.HasTable("_mfas") && tx.HasTable("_authOrigins")) return {};
  return Fail(
      "the database was made by an older generation of the server and must be upgraded with "
      "that generation's upgrade tool first");
}

// IF NOT EXISTS lets the index statement run on a database that already has the index.
Result<> EnsureTypeIndexAndDeleteRules(const App& tx) {
  if (auto r = tx.DB()->Exec(
          "CREATE INDEX IF NOT EXISTS idx__collections_type on {{_collections}} ([[type]]);");
      !r) {
    return r;
  }
  for (const char* name : {"_mfas", "_otps"}) {
    auto c = tx.FindCollectionByNameOrId(name);
    if (!c) return Fail(c.error());
    // A rule that is already unset means nothing to save, which is the case for collections made
    // by the init migration.
    if (!(*c)->DeleteRule) continue;
    (*c)->DeleteRule.reset();
    if (auto r = tx.Save(*c); !r) return r;
  }
  return {};
}

// Writes the collection's id and fields straight into its row: going through the save flow
// would take changed field ids for new columns and rebuild the record table.
Result<> StoreIdAndFields(const App& tx, core::Collection& c, const std::string& old_id) {
  // The row is found by the old id, because c.Id may already hold the new one. When only fields
  // changed, both are the same.
  return ExecQuery(tx.DB()->Update(core::kCollectionsTable,
                                   {{"id", dbx::Value(c.Id)}, {"fields", c.Fields.Value()}},
                                   dbx::HashExp({{"id", dbx::Value(old_id)}})));
}

// A collection id is kept in two places: in the "collectionRef" column of record rows and inside
// the relation fields of other collections. Both must follow a changed id, or the owners and
// relations would point to a collection that no longer exists.
Result<> RepointReferences(const App& tx, const std::string& old_id, const std::string& new_id) {
  for (const char* table : kRecordRefTables) {
    if (!tx.HasTable(table)) continue;
    auto r = ExecQuery(tx.DB()->Update(table, {{"collectionRef", dbx::Value(new_id)}},
                                       dbx::HashExp({{"collectionRef", dbx::Value(old_id)}})));
    if (!r) return r;
  }
  auto all = tx.FindAllCollections();
  if (!all) return Fail(all.error());
  for (const CollectionPtr& c : *all) {
    bool changed = false;
    for (const auto& field : c->Fields.All()) {
      auto* relation = dynamic_cast<core::RelationField*>(field.get());
      if (relation == nullptr || relation->CollectionId != old_id) continue;
      relation->CollectionId = new_id;
      changed = true;
    }
    // Only collections with a changed relation are written, under their own unchanged id.
    if (!changed) continue;
    if (auto r = StoreIdAndFields(tx, *c, c->Id); !r) return r;
  }
  return {};
}

// Gives system collections and their system fields the ids that the current code would give them,
// so that older databases agree with new ones.
Result<> DeriveSystemIds(const App& tx) {
  for (const char* name : kDerivedIdCollections) {
    auto found = tx.FindCollectionByNameOrId(name);
    if (!found) return Fail(found.error());
    core::Collection& c = **found;

    bool changed = false;
    for (const auto& field : c.Fields.All()) {
      // Fields added by users keep their ids. A system field gets its type followed by the
      // checksum of its name, so the text field "method" becomes "text" plus the CRC32 of
      // "method".
      if (!field->GetSystem()) continue;
      std::string want = field->Type() + security::CRC32Checksum(field->GetName());
      if (field->GetId() == want) continue;
      field->SetId(std::move(want));
      changed = true;
    }

    // The old id is copied before c.Id is overwritten; the row update and the references both
    // still need it.
    const std::string old_id = c.Id;
    // A throwaway collection of the same type and name is built just to read the id it is given;
    // it is not saved.
    const std::string new_id = core::NewCollection(c.Type, c.Name)->Id;
    if (old_id != new_id) {
      c.Id = new_id;
      changed = true;
    }
    if (!changed) continue;
    if (auto r = StoreIdAndFields(tx, c, old_id); !r) return r;
    if (old_id != new_id) {
      if (auto r = RepointReferences(tx, old_id, new_id); !r) return r;
    }
  }
  // The rows were changed without the save flow, so the cached collections would otherwise keep
  // the old ids.
  return tx.ReloadCachedCollections();
}

Result<> AddOtpSentTo(const App& tx) {
  auto otps = tx.FindCollectionByNameOrId("_otps");
  if (!otps) return Fail(otps.error());
  // Collections made by the init migration have the field already.
  if ((*otps)->Fields.GetByName("sentTo")) return {};
  core::FieldPtr field = core::NewField("text");
  field->SetName("sentTo");
  field->SetSystem(true);
  field->SetHidden(true);
  (*otps)->Fields.Add(field);
  return tx.Save(*otps);
}

// Databases made before records could own files: their users get the avatar new ones have.
Result<> AddUsersAvatar(const App& tx) {
  auto users = tx.FindCollectionByNameOrId("users");
  // The users collection can be missing, which counts as done; any other lookup error fails the
  // migration.
  if (!users) return users.error().Is(dbx::ErrNoRows()) ? Result<>() : Fail(users.error());
  // A field with this name is kept whatever its type or settings are.
  if ((*users)->Fields.GetByName("avatar")) return {};
  core::FieldPtr avatar = core::NewField("file");
  // Without a registered file type the step succeeds and adds nothing.
  if (!avatar) return {};
  if (auto r = avatar->FromJSON({{"name", "avatar"},
                                 {"type", "file"},
                                 {"maxSelect", 1},
                                 {"mimeTypes", boost::json::array{"image/jpeg", "image/png",
                                                                  "image/svg+xml", "image/gif",
                                                                  "image/webp"}}});
      !r) {
    return r;
  }
  (*users)->Fields.Add(avatar);
  return tx.Save(*users);
}

}  // namespace

// The gate is listed first, and the id step comes before the two that add fields.
void AddUpgradeMigrations(core::MigrationsList& list) {
  list.Add(core::Migration{"1717233556_v0.23_migrate", MigrateOldLayout, nullptr, nullptr});
  list.Add(core::Migration{"1717233557_v0.23_migrate2", EnsureTypeIndexAndDeleteRules, nullptr,
                           nullptr});
  list.Add(core::Migration{"1717233558_v0.23_migrate3", DeriveSystemIds, nullptr, nullptr});
  list.Add(core::Migration{"1717233559_v0.23_migrate4", AddOtpSentTo, nullptr, nullptr});
  list.Add(core::Migration{"1767225600_users_avatar", AddUsersAvatar, nullptr, nullptr});
}

}  // namespace kd::migrations
