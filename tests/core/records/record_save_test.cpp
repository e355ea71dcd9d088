/*
 * Saves, validates, reads back and deletes records in a migrated database, and checks what each
 * operation leaves behind. The cases build the collections they need, fill them through the save
 * helpers, then change or delete a record and look at the stored rows, the row counts or the
 * error. Set-up order matters, because a relation field carries the id of its target collection,
 * which therefore has to be saved first. Hooks and a field type that logs its calls show in which
 * order a save runs its steps, and what happens when a step does not pass control on.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/fields/field_relation.h"
#include "core/fields/field_text.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "migrations/migrations.h"
#include "support/db_fixture.h"
#include "tools/router/api_error.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// A bootstrapped application with the system collections ("users", "_superusers").
class RecordSaveTest : public test::MigratedAppFixture {
 protected:
  // Returns the object that was saved, so a caller can read the collection's id from it, edit it
  // and save it again.
  std::shared_ptr<Collection> SaveCollection(const std::string& name, const std::string& fields,
                                             std::vector<std::string> indexes = {}) {
    auto c = NewBaseCollection(name);
    auto added = c->Fields.AddMarshaledJSON(fields);
    EXPECT_TRUE(added) << added.error().Message();
    c->Indexes = std::move(indexes);
    auto saved = app_->Save(c);
    EXPECT_TRUE(saved) << saved.error().Message();
    return c;
  }

  // Finds the collection by name, so it must have been saved before. The returned record is the
  // saved object and carries its id even when the data gave none.
  RecordPtr SaveRecord(const std::string& collection, const json::object& data) {
    auto c = app_->FindCachedCollectionByNameOrId(collection);
    EXPECT_TRUE(c);
    auto record = NewRecord(*c);
    record->Load(data);
    auto saved = app_->Save(record);
    EXPECT_TRUE(saved) << saved.error().Message();
    return record;
  }

  // The id is chosen by the caller so that a test can reuse it or recognise it in other
  // collections.
  RecordPtr User(const std::string& id, const std::string& email) {
    return SaveRecord("users", {{"id", id}, {"email", email}, {"password", "12345678"}});
  }

  // The value for "collectionId" in the JSON of a relation field, which names its target by id.
  std::string RelationTo(const std::string& collection) {
    return (*app_->FindCachedCollectionByNameOrId(collection))->Id;
  }

  int64_t Count(const std::string& collection) { return *app_->CountRecords(collection); }

  // The field errors of a failed save: field name -> code.
  static std::map<std::string, std::string> Codes(const Result<>& r) {
    // The map stays empty after a successful save and also after an error that is not a set of
    // field errors. Comparing with a non-empty map therefore proves the kind of error as well.
    // Entries that hold something other than a single field error are left out.
    std::map<std::string, std::string> out;
    if (r) return out;
    if (const auto* errors = r.error().As<validation::Errors>()) {
      for (const auto& [name, entry] : errors->entries) {
        if (const auto* fe = std::get_if<validation::FieldError>(&entry)) out[name] = fe->code;
      }
    }
    return out;
  }
};

TEST_F(RecordSaveTest, SavedValuesReadBackTyped) {
  SaveCollection("posts", R"([
    {"name": "title", "type": "text", "required": true},
    {"name": "views", "type": "number"},
    {"name": "draft", "type": "bool"},
    {"name": "meta", "type": "json"},
    {"name": "tags", "type": "select", "maxSelect": 2, "values": ["a", "b"]},
    {"name": "created", "type": "autodate", "onCreate": true}
  ])");
  // The tags are given as "b", "a" although the field lists "a" first. The read below expects the
  // order of the record, not that of the field's values.
  auto saved = SaveRecord("posts", {{"title", "hello"},
                                    {"views", 3},
                                    {"draft", true},
                                    {"meta", json::parse(R"({"k":[1]})")},
                                    {"tags", json::array{"b", "a"}}});
  EXPECT_FALSE(saved->IsNew());
  // No id was given, so this one was generated during the save.
  EXPECT_EQ(saved->Id.size(), 15u);

  auto found = app_->FindRecordById("posts", saved->Id);
  ASSERT_TRUE(found) << found.error().Message();
  const auto& r = **found;
  EXPECT_EQ(r.Get("title"), json::value("hello"));
  EXPECT_EQ(r.GetFloat("views"), 3);
  EXPECT_EQ(r.Get("draft"), json::value(true));
  EXPECT_EQ(r.Get("meta"), json::parse(R"({"k":[1]})"));
  EXPECT_EQ(r.Get("tags"), (json::array{"b", "a"}));
  EXPECT_FALSE(r.GetDateTime("created").IsZero());

  auto missing = app_->FindRecordById("posts", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(dbx::ErrNoRows()));
}

// One pooled read connection keeps its prepared statements across every change of the collection;
// what it reads must match what a freshly started application reads from the same file.
TEST_F(RecordSaveTest, RecordsReadRightAfterEachChangeOfTheirCollection) {
  BaseAppConfig config;
  config.DataDir = tmp_.Join("data");
  config.DataMaxOpenConns = 1;
  App warm = NewBaseApp(config);
  ASSERT_TRUE(warm.Bootstrap());
  static constexpr char kId[] = "r00000000000001";
  // Gives the record as JSON, or the error as text, so that two reads can be compared as strings.
  // Two equal errors would compare equal too, which is why some steps also look for a piece of the
  // expected JSON.
  auto read = [](const App& app) -> std::string {
    auto found = app.FindRecordById("posts", kId);
    if (!found) return "error: " + found.error().Message();
    return (*found)->MarshalJSON();
  };
  // Starts a second application on the same data directory for one read and shuts it down again,
  // so nothing it prepared or cached survives to the next call.
  auto cold_read = [&] {
    BaseAppConfig cold_config;
    cold_config.DataDir = tmp_.Join("data");
    App cold = NewBaseApp(cold_config);
    EXPECT_TRUE(cold.Bootstrap());
    std::string out = read(cold);
    EXPECT_TRUE(cold.ResetBootstrapState());
    return out;
  };
  // Loads the collection, lets the caller edit it and saves it through the warm application. An
  // ASSERT that fails in here leaves only this lambda, and the test goes on with the next line.
  auto change = [&](const std::function<void(Collection&)>& edit) {
    auto posts = warm.FindCollectionByNameOrId("posts");
    ASSERT_TRUE(posts);
    edit(**posts);
    auto saved = warm.Save(*posts);
    ASSERT_TRUE(saved) << saved.error().Message();
  };
  auto field = [](const char* type, const char* name) {
    auto f = NewField(type);
    f->SetName(name);
    return f;
  };

  ASSERT_TRUE(warm.Save(NewBaseCollection("posts")));
  change([&](Collection& c) {
    c.Fields.Add({field("text", "a"), field("text", "b"), field("text", "c")});
  });
  auto record = NewRecord(*warm.FindCachedCollectionByNameOrId("posts"));
  record->Load(json::object{{"id", kId}, {"a", "A"}, {"b", "B"}, {"c", "C"}});
  auto created = warm.Save(record);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(read(warm), cold_read());

  // Removing the first of the three fields moves the others up. If values were still matched to
  // names by their old positions, "B" would turn up under the wrong field.
  change([](Collection& c) { c.Fields.RemoveByName("a"); });
  EXPECT_EQ(read(warm), cold_read());
  EXPECT_NE(read(warm).find(R"("b":"B","c":"C")"), std::string::npos) << read(warm);

  // One save adds a field and renames another: the value "B" has to follow its field from "b" to
  // "bb".
  change([&](Collection& c) {
    c.Fields.Add(field("text", "d"));
    c.Fields.GetByName("b")->SetName("bb");
  });
  EXPECT_EQ(read(warm), cold_read());
  EXPECT_NE(read(warm).find(R"("bb":"B","c":"C")"), std::string::npos) << read(warm);

  // The name "c" stays, but it now belongs to a new number field in place of the text field. A
  // check of names alone would not notice this change, so the warm read is compared with a cold
  // one.
  change([&](Collection& c) {
    c.Fields.RemoveByName("c");
    c.Fields.Add(field("number", "c"));
  });
  EXPECT_EQ(read(warm), cold_read());

  // A save through the warm connection writes every value under its own column.
  auto found = warm.FindRecordById("posts", kId);
  ASSERT_TRUE(found);
  (*found)->Set("bb", json::value("B2"));
  ASSERT_TRUE(warm.Save(*found));
  EXPECT_EQ(read(warm), cold_read());
  EXPECT_NE(read(warm).find(R"("bb":"B2")"), std::string::npos) << read(warm);
  // "d" was added after the record was created and never set, so it reads as an empty text.
  EXPECT_NE(read(warm).find(R"("d":"")"), std::string::npos) << read(warm);
  ASSERT_TRUE(warm.ResetBootstrapState());
}

// A save that fails validation reports its field errors together, and a clash in a unique index is
// reported under the field the index covers.
TEST_F(RecordSaveTest, ValidationReportsEveryFieldAndUniqueFailuresByField) {
  SaveCollection("posts",
                 R"([{"name": "title", "type": "text", "required": true},
                     {"name": "slug", "type": "text"},
                     {"name": "views", "type": "number", "min": 0}])",
                 {"CREATE UNIQUE INDEX idx_slug ON posts (slug)"});
  auto posts = *app_->FindCachedCollectionByNameOrId("posts");
  auto bad = NewRecord(posts);
  bad->Set("views", json::value(-1));
  // The missing title and the -1 below the minimum of 0 both appear in one result. The slug is
  // also empty but not required, so it has no entry.
  EXPECT_EQ(Codes(app_->Save(bad)),
            (std::map<std::string, std::string>{{"title", "validation_required"},
                                                {"views", "validation_min_number_constraint"}}));

  SaveRecord("posts", {{"title", "a"}, {"slug", "same"}});
  auto dup = NewRecord(posts);
  dup->Load(json::object{{"title", "b"}, {"slug", "same"}});
  EXPECT_EQ(Codes(app_->Save(dup)),
            (std::map<std::string, std::string>{{"slug", "validation_not_unique"}}));
  // Only the first record with the slug was stored. Neither the invalid record nor the duplicate
  // left a row.
  EXPECT_EQ(Count("posts"), 1);
}

TEST_F(RecordSaveTest, TokenKeyChangesWithTheEmailOrPasswordOnly) {
  auto user = User("u1aaaaaaaaaaaaa", "a@example.com");
  const std::string key = user->TokenKey();
  ASSERT_EQ(key.size(), 50u);
  // Kept to compare with the hash read from the database after the e-mail change, which must not
  // touch it.
  const std::string hash = user->GetString("password:hash");

  ASSERT_TRUE(app_->Save(user));
  EXPECT_EQ(user->TokenKey(), key);  // nothing changed

  user->Set("name", json::value("Ann"));
  ASSERT_TRUE(app_->Save(user));
  EXPECT_EQ(user->TokenKey(), key);

  user->SetEmail("b@example.com");
  ASSERT_TRUE(app_->Save(user));
  const std::string after_email = user->TokenKey();
  EXPECT_NE(after_email, key);

  // A record loaded from the database gives an empty text for the plain password, while the hash
  // can be read and is still the one from the first save.
  auto loaded = *app_->FindRecordById("users", user->Id);
  EXPECT_EQ(loaded->Get("password"), json::value(""));
  EXPECT_EQ(loaded->GetString("password:hash"), hash);
  loaded->SetPassword("87654321");
  ASSERT_TRUE(app_->Save(loaded));
  EXPECT_NE(loaded->TokenKey(), after_email);
  // Loads the user once more, so the new password is checked against the stored hash and not
  // against the object that was just changed.
  EXPECT_TRUE((*app_->FindRecordById("users", user->Id))->ValidatePassword("87654321"));
}

// An id taken in "users" is refused in "_superusers" although the two are separate collections.
// The error falls on the id field, and no row is written.
TEST_F(RecordSaveTest, AuthRecordIdsAreUniqueAcrossAuthCollections) {
  User("sharedid0000001", "a@example.com");
  auto superusers = *app_->FindCachedCollectionByNameOrId("_superusers");
  auto su = NewRecord(superusers);
  su->Load(json::object{
      {"id", "sharedid0000001"}, {"email", "root@example.com"}, {"password", "12345678"}});
  EXPECT_EQ(Codes(app_->Save(su)),
            (std::map<std::string, std::string>{{"id", "validation_invalid_auth_id"}}));
  EXPECT_EQ(Count("_superusers"), 0);
}

TEST_F(RecordSaveTest, DeleteCascadesOrRefusesInOneTransaction) {
  auto u1 = User("u1aaaaaaaaaaaaa", "a@example.com");
  const std::string users_id = RelationTo("users");
  // Processed in name order: "comments" (cascade) before "posts" (required).
  SaveCollection("comments", R"([{"name": "author", "type": "relation", "maxSelect": 1,
                                  "cascadeDelete": true, "collectionId": ")" +
                                 users_id + R"("}])");
  // The two fields refer to the same user in different ways: "author" is required and has no
  // cascade, so it blocks a delete, while "readers" is optional and may lose a value.
  SaveCollection("posts", R"([{"name": "author", "type": "relation", "maxSelect": 1,
                               "required": true, "collectionId": ")" +
                              users_id + R"("},
                              {"name": "readers", "type": "relation", "maxSelect": 9,
                               "collectionId": ")" +
                              users_id + R"("}])");
  auto u2 = User("u2aaaaaaaaaaaaa", "b@example.com");
  SaveRecord("comments", {{"author", u1->Id}});
  auto post = SaveRecord("posts", {{"author", u1->Id}, {"readers", json::array{u1->Id, u2->Id}}});

  // u1 is the only author of the post, so removing the reference would leave a required field
  // empty, and the whole delete is refused.
  auto refused = app_->Delete(u1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the record cannot be deleted because it is part of a required reference in record " +
                post->Id + " (posts collection)");
  // Nothing happened: not the user, not the comment deleted before the refusal.
  EXPECT_EQ(Count("users"), 2);
  EXPECT_EQ(Count("comments"), 1);

  // With u2 as the author, the post mentions u1 only among its readers. The delete then goes
  // through and shortens the readers from u1, u2 to u2, while the comment of u1 is removed with
  // its author.
  post->Set("author", json::value(u2->Id));
  ASSERT_TRUE(app_->Save(post));
  ASSERT_TRUE(app_->Delete(u1));
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("comments"), 0);  // cascaded
  auto kept = *app_->FindRecordById("posts", post->Id);
  EXPECT_EQ(kept->GetStringSlice("readers"), (std::vector<std::string>{u2->Id}));
}

TEST_F(RecordSaveTest, SelfReferencesAndHooksThatKeepRecords) {
  // The collection is saved without the relation first, because a field that points back at the
  // collection needs the id it has by then.
  auto c = SaveCollection("nodes", R"([{"name": "title", "type": "text"}])");
  auto rel = std::make_shared<RelationField>();
  rel->SetName("parent");
  rel->CollectionId = c->Id;
  c->Fields.Add(rel);
  ASSERT_TRUE(app_->Save(c));

  auto root = SaveRecord("nodes", {{"id", "root00000000000"}});
  root->Set("parent", json::value(root->Id));  // points at itself
  ASSERT_TRUE(app_->Save(root));
  auto child = SaveRecord("nodes", {{"parent", root->Id}});

  // A hook that silently keeps the child unchanged: the clean-up cannot progress.
  const std::string keep =
      app_->OnRecordUpdate({"nodes"}).BindFunc([](RecordEvent&) -> Result<> { return {}; });
  // Deleting the root has to clear the child's parent. The hook reports success without calling
  // Next, so the child keeps its reference, and the delete must stop with an error instead of
  // trying again without end.
  auto stuck = app_->Delete(root);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().Message().find("a pass changed no record"), std::string::npos)
      << stuck.error().Message();
  EXPECT_EQ(Count("nodes"), 2);

  // The hook is removed by the id that BindFunc returned. After that the child can be updated, and
  // the root's reference to itself does not stand in the way of the delete.
  app_->OnRecordUpdate().Unbind(keep);
  ASSERT_TRUE(app_->Delete(root));
  EXPECT_EQ((*app_->FindRecordById("nodes", child->Id))->GetString("parent"), "");
}

TEST_F(RecordSaveTest, TheLastSuperuserStays) {
  auto superusers = *app_->FindCachedCollectionByNameOrId("_superusers");
  auto make = [&](const std::string& email) {
    auto su = NewRecord(superusers);
    su->Load(json::object{{"email", email}, {"password", "12345678"}});
    EXPECT_TRUE(app_->Save(su));
    return su;
  };
  auto installer = make(kInstallerSuperuserEmail);
  // The data passed to make does not mention verification, so the flag was set on the way through
  // the save.
  EXPECT_TRUE(installer->Verified());
  // The first real superuser replaces the installer's placeholder account.
  auto first = make("first@example.com");
  EXPECT_EQ(Count("_superusers"), 1);
  auto second = make("second@example.com");

  // With two superusers left, either may go. Once the second is deleted, the first is the last one
  // and its delete is refused.
  ASSERT_TRUE(app_->Delete(second));
  auto refused = app_->Delete(first);
  ASSERT_FALSE(refused);
  // The refusal must be an ApiError with its own status and text, not just any error.
  const auto* api = refused.error().As<router::ApiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 400);
  EXPECT_EQ(api->Message, "You can't delete the only existing superuser.");
  EXPECT_EQ(Count("_superusers"), 1);
}

// Records every step it wraps.
class TracingField : public TextField {
 public:
  // The trace belongs to the caller and must outlive the field, which keeps only the pointer.
  explicit TracingField(std::vector<std::string>* trace) : trace_(trace) {}
  // The action stands for everything inside this field's step. It has to be called for the inner
  // steps to run, and its result is passed on, so an inner failure still reaches the caller.
  Result<> Intercept(const ContextPtr&, const App&, Record&, std::string_view action_name,
                     const std::function<Result<>()>& action) const override {
    trace_->push_back(GetName() + " " + std::string(action_name));
    auto r = action();
    trace_->push_back(GetName() + " done");
    return r;
  }

 private:
  std::vector<std::string>* trace_;
};

TEST_F(RecordSaveTest, TheLastInterceptingFieldIsOutermost) {
  std::vector<std::string> trace;
  auto c = NewBaseCollection("traced");
  for (const char* name : {"a", "b"}) {
    auto f = std::make_shared<TracingField>(&trace);
    f->SetName(name);
    c->Fields.Add(f);
  }
  // The hook has to return e.Next(): the validation of the fields runs inside that call, and
  // without it the trace would end after "validate hook".
  app_->OnRecordValidate().BindFunc([&trace](RecordEvent& e) {
    trace.push_back("validate hook");
    return e.Next();
  });
  // The collection is never saved, since only the validation runs. "b" was added last, so it is
  // entered before "a" and finishes after it.
  ASSERT_TRUE(app_->Validate(NewRecord(c)));
  EXPECT_EQ(trace, (std::vector<std::string>{"validate hook", "b validate", "a validate", "a done",
                                             "b done"}));
}

TEST_F(RecordSaveTest, ViewRecordsCannotBeDeleted) {
  auto view = NewViewCollection("users_view");
  view->ViewQuery = "SELECT id, email FROM users";
  ASSERT_TRUE(app_->Save(view));
  // The user is created after the view, yet appears in it under the same id, because the view
  // selects its rows from "users".
  auto user = User("u1aaaaaaaaaaaaa", "a@example.com");
  auto row = *app_->FindRecordById("users_view", user->Id);
  auto refused = app_->Delete(row);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "view records cannot be deleted");
}

}  // namespace
}  // namespace kd::core
