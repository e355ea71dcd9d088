/*
 * Creates the schema of a new database in two migrations, one for the log table of the auxiliary
 * database and one for the main database. InitUp first makes the params and collections tables
 * with plain SQL helpers, then runs one Create function per collection. The order matters, because
 * a collection is stored through App::Save, which needs the collections table. The Create
 * functions share one shape: start from a factory, add fields, rules and indexes in memory, then
 * save once. The first failing step ends the run with its error.
 */
#include "migrations/init_migrations.h"

#include <boost/json/value.hpp>

#include "core/collections/collection.h"
#include "core/db/system_tables.h"
#include "core/fields/field.h"
#include "dbx/builder.h"

namespace kd::migrations {
namespace {

namespace json = boost::json;
using core::App;
using core::CollectionPtr;
using core::FieldPtr;

// Both the id and the collection are compared, as an id alone does not say which collection its
// record is in. The first condition shuts out requests without an auth id: filters treat NULL and
// empty text as equal, so such a request could otherwise match a row with an empty recordRef.
constexpr char kOwnerRule[] =
    "@request.auth.id != '' && recordRef = @request.auth.id && "
    "collectionRef = @request.auth.collectionId";
constexpr char kUsersId[] = "_kd_users_auth_";

// A field of a registered type with its settings in their JSON form.
FieldPtr MakeField(std::string_view type, json::object settings) {
  // An unregistered type gives a null field, which is handed on as it is; CreateUsers tests for
  // that before it adds the avatar.
  FieldPtr field = core::NewField(type);
  if (field) (void)field->FromJSON(settings);
  return field;
}

FieldPtr SystemText(const char* name, bool required, bool hidden = false) {
  return MakeField("text",
                   {{"name", name}, {"system", true}, {"required", required}, {"hidden", hidden}});
}

// "created" is set on insert only, "updated" on insert and on later writes. The system flag is
// false for the users collection, so there the two count as ordinary fields.
void AddAutodates(core::Collection& c, bool system) {
  c.Fields.Add(MakeField(
      "autodate",
      {{"name", "created"}, {"system", system}, {"onCreate", true}, {"onUpdate", false}}));
  c.Fields.Add(
      MakeField("autodate",
                {{"name", "updated"}, {"system", system}, {"onCreate", true}, {"onUpdate", true}}));
}

// A base system collection of records that belong to an auth record.
CollectionPtr NewRecordRefCollection(const char* name) {
  // The result is not saved yet: the caller adds its own fields, indexes and, where owners may
  // delete, a DeleteRule, and then saves.
  CollectionPtr c = core::NewBaseCollection(name);
  c->System = true;
  c->ListRule = kOwnerRule;
  c->ViewRule = kOwnerRule;
  c->Fields.Add(SystemText("collectionRef", true));
  c->Fields.Add(SystemText("recordRef", true));
  return c;
}

Result<> SaveCollection(const App& app, const CollectionPtr& c, const char* what) {
  if (auto r = app.Save(c); !r) return Wrap(r.error(), what);
  return {};
}

Result<> CreateMfas(const App& app) {
  CollectionPtr c = NewRecordRefCollection("_mfas");
  c->Fields.Add(SystemText("method", true));
  AddAutodates(*c, true);
  // Not unique, so one record can have several rows here at the same time.
  c->AddIndex("idx_mfas_collectionRef_recordRef", false, "collectionRef,recordRef");
  return SaveCollection(app, c, "_mfas error");
}

Result<> CreateOtps(const App& app) {
  CollectionPtr c = NewRecordRefCollection("_otps");
  c->Fields.Add(MakeField(
      "password",
      {{"name", "password"}, {"system", true}, {"hidden", true}, {"required", true}, {"cost", 8}}));
  // Hidden and not required, so a row without a recipient is still valid.
  c->Fields.Add(SystemText("sentTo", false, true));
  AddAutodates(*c, true);
  c->AddIndex("idx_otps_collectionRef_recordRef", false, "collectionRef, recordRef");
  return SaveCollection(app, c, "_otps error");
}

Result<> CreateExternalAuths(const App& app) {
  CollectionPtr c = NewRecordRefCollection("_externalAuths");
  c->DeleteRule = kOwnerRule;
  c->Fields.Add(SystemText("provider", true));
  c->Fields.Add(SystemText("providerId", true));
  AddAutodates(*c, true);
  // The first index allows a record one link per provider; the second lets a provider account
  // belong to one record of a collection. Two users cannot both hold providerId 42 of the same
  // provider, but records of two different collections can.
  c->AddIndex("idx_externalAuths_record_provider", true, "collectionRef, recordRef, provider");
  c->AddIndex("idx_externalAuths_collection_provider", true, "collectionRef, provider, providerId");
  return SaveCollection(app, c, "_externalAuths error");
}

Result<> CreateAuthOrigins(const App& app) {
  CollectionPtr c = NewRecordRefCollection("_authOrigins");
  c->DeleteRule = kOwnerRule;
  c->Fields.Add(SystemText("fingerprint", true));
  AddAutodates(*c, true);
  // One row per record and fingerprint; a second insert of the same three values fails.
  c->AddIndex("idx_authOrigins_unique_pairs", true, "collectionRef, recordRef, fingerprint");
  return SaveCollection(app, c, "_authOrigins error");
}

Result<> CreateSuperusers(const App& app) {
  CollectionPtr c = core::NewAuthCollection("_superusers");
  c->System = true;
  // The auth factory supplies the email field, so its settings are changed in place and no second
  // field is added.
  if (FieldPtr email = c->Fields.GetByName("email")) {
    (void)email->FromJSON({{"system", true}, {"required", true}});
  }
  AddAutodates(*c, true);
  c->Auth.AuthToken.Duration = 86400;
  return SaveCollection(app, c, "_superusers error");
}

Result<> CreateUsers(const App& app) {
  CollectionPtr c = core::NewAuthCollection("users", kUsersId);
  constexpr char kSelfRule[] = "id = @request.auth.id";
  c->ListRule = kSelfRule;
  c->ViewRule = kSelfRule;
  c->UpdateRule = kSelfRule;
  c->DeleteRule = kSelfRule;
  c->CreateRule = "";
  c->Fields.Add(MakeField("text", {{"name", "name"}, {"max", 255}}));
  // Left out when the file type is not registered, so that the rest of the collection is still
  // created.
  if (FieldPtr avatar =
          MakeField("file", {{"name", "avatar"},
                             {"maxSelect", 1},
                             {"mimeTypes", json::array{"image/jpeg", "image/png", "image/svg+xml",
                                                       "image/gif", "image/webp"}}})) {
    c->Fields.Add(avatar);
  }
  AddAutodates(*c, false);
  return SaveCollection(app, c, "users error");
}

Result<> InitUp(const App& tx) {
  if (auto r = core::CreateParamsTable(*tx.DB()); !r) return Wrap(r.error(), "_params exec error");
  if (auto r = core::CreateCollectionsTable(*tx.DB()); !r) {
    return Wrap(r.error(), "_collections exec error");
  }
  // An error leaves the later collections uncreated and is returned at once, already wrapped with
  // the collection's name.
  for (auto create : {CreateMfas, CreateOtps, CreateExternalAuths, CreateAuthOrigins,
                      CreateSuperusers, CreateUsers}) {
    if (auto r = create(tx); !r) return r;
  }
  return {};
}

Result<> InitDown(const App& tx) {
  // The tables are dropped directly, without deleting the collections through the app, and
  // "_collections" goes last, after the tables it describes.
  for (const char* table : {"users", "_superusers", "_mfas", "_otps", "_externalAuths",
                            "_authOrigins", "_params", "_collections"}) {
    auto r = tx.DB()->DropTable(table).Execute();
    if (!r) return Fail(r.error());
  }
  return {};
}

}  // namespace

void AddInitMigrations(core::MigrationsList& list) {
  list.Add(core::Migration{
      "1640988000_aux_init", [](const App& tx) { return core::CreateLogsTable(*tx.AuxDB()); },
      [](const App& tx) -> Result<> {
        auto r = tx.AuxDB()->DropTable("_logs").Execute();
        if (!r) return Fail(r.error());
        return {};
      },
      // The auxiliary file may have been deleted while the main one kept the record.
      [](const App& tx, core::MigrationsRunner&, std::string_view) -> Result<bool> {
        // True, which asks for the migration to run again, when the table is gone; a failed lookup
        // is an error and not taken as a missing table.
        auto exists = tx.AuxTableExists("_logs");
        if (!exists) return Fail(exists.error());
        return !*exists;
      }});
  // The main database has no such check.
  list.Add(core::Migration{"1640988000_init", InitUp, InitDown, nullptr});
}

}  // namespace kd::migrations
