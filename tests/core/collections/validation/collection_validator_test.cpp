// The collection validator on a migrated data directory: bad collections against the codes of
// their errors, the check on every save and at the end of an import.
#include "core/collections/collection_validator.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>

#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field.h"
#include "support/db_fixture.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

using Codes = std::map<std::string, std::string>;

// Walks the error tree depth first and joins the keys with dots: "fields" holding "2" holding
// "name" ends up as "fields.2.name". An entry is either a FieldError, whose code is stored, or a
// nested set, which is entered with the longer path. A null nested set adds nothing.
void Flatten(const validation::Errors& errors, const std::string& prefix, Codes& out) {
  for (const auto& [key, entry] : errors.entries) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (const auto* e = std::get_if<validation::FieldError>(&entry)) {
      out[path] = e->code;
    } else if (const auto& nested = std::get<std::shared_ptr<const validation::Errors>>(entry)) {
      Flatten(*nested, path, out);
    }
  }
}

// Dotted path ("fields.2.name") -> error code of a failed validation; {"": message} for a failure
// that carries no validation errors; empty on success.
Codes CodesOf(const Result<>& r) {
  Codes out;
  if (r) return out;
  const auto* errors = r.error().As<validation::Errors>();
  // The empty key makes such a failure differ from the empty map of a success, so a case that
  // expects no errors still fails on it and shows the message.
  if (errors == nullptr) return {{"", r.error().Message()}};
  Flatten(*errors, "", out);
  return out;
}

// Settings that do not load are recorded with EXPECT, since gtest's ASSERT macros cannot be used
// in a function that returns a value.
FieldPtr MakeField(std::string_view type, const boost::json::object& settings) {
  FieldPtr f = NewField(type);
  EXPECT_TRUE(f->FromJSON(settings));
  return f;
}

// Each test starts with a stored "posts" collection that has a text field "title" and the index
// idx_posts_title. The cases build on all three, for instance when they change the field's type or
// reuse the index's name.
class CollectionValidatorTest : public test::MigratedAppFixture {
 protected:
  // The base SetUp comes first because the save below needs its app_.
  void SetUp() override {
    MigratedAppFixture::SetUp();
    auto posts = NewBaseCollection("posts");
    posts->Fields.Add(MakeField("text", {{"name", "title"}}));
    posts->AddIndex("idx_posts_title", false, "`title`");
    auto saved = app_->Save(posts);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // A fresh copy of the stored collection.
  CollectionPtr Stored(std::string_view name) {
    // A missing collection is recorded here and comes back as null, so a caller that dereferences
    // the result must ask for a name that exists.
    auto found = app_->FindCollectionByNameOrId(name);
    EXPECT_TRUE(found) << name;
    return found.value_or(nullptr);
  }

  // The view is built in memory and not saved, so its query is first judged when the test
  // validates it.
  CollectionPtr View(std::string query) {
    auto view = NewViewCollection("posts_view");
    view->ViewQuery = std::move(query);
    return view;
  }
};

// Every row is validated without being saved, and its whole map of codes is compared. An extra
// error therefore fails a row just as a missing one does.
TEST_F(CollectionValidatorTest, CollectionsAgainstTheirErrors) {
  struct Case {
    const char* name;
    // A function rather than a finished collection, so each row builds or loads its own when its
    // turn comes and no change leaks into the next.
    std::function<CollectionPtr()> make;
    Codes want;
  };
  // Two rows borrow this id, one as the id and one as the name of a new collection, and each
  // clashes with the stored "users".
  const std::string users_id = Stored("users")->Id;
  auto with = [](CollectionPtr c, const std::function<void(Collection&)>& change) {
    change(*c);
    return c;
  };
  // The name and the change are captured by value because the returned function runs in the loop
  // at the end, long after this call. The helper "with" is captured by reference and lives as long
  // as the test.
  auto stored = [this, &with](const char* name, std::function<void(Collection&)> change) {
    return [this, &with, name, change] { return with(Stored(name), change); };
  };
  // Without a change the new collection is validated with the defaults of its type, which is what
  // the plain rows and the bad names need.
  auto fresh = [&with](
                   std::string_view type, std::string name,
                   std::function<void(Collection&)> change = [](Collection&) {}) {
    return [&with, type, name, change] { return with(NewCollection(type, name), change); };
  };
  // The list is assigned as it stands instead of through AddIndex, so it can hold indexes that
  // clash. The rows show that idx_tags and IDX_TAGS count as one name, and that backquotes around
  // the table and column do not make a second definition.
  auto tags_with_indexes = [&fresh](std::vector<std::string> indexes) {
    return fresh("base", "tags", [indexes](Collection& c) { c.Indexes = indexes; });
  };
  auto text = [](const char* name) { return MakeField("text", {{"name", name}}); };
  // The index is looked up by its column, so the same change serves a new auth collection and the
  // saved "users". The result is dereferenced unchecked: the collection must still have its unique
  // email index.
  auto drop_unique_email = [](Collection& c) {
    c.RemoveIndex(FindSingleColumnUniqueIndex(c.Indexes, "email")->IndexName);
  };
  // The loop adds 200 comparisons to the first, 201 in all. Each is valid alone, so the row that
  // uses the rule fails on their number.
  std::string long_rule = "id != ''";
  for (int i = 0; i < 200; ++i) long_rule += " || id != ''";

  const Case cases[] = {
      // what passes
      {"a plain new collection", fresh("base", "tags"), {}},
      {"a new auth collection", fresh("auth", "members"), {}},
      {"a view", [&] { return View("SELECT id, title FROM posts"); }, {}},
      {"a saved collection renamed in another case", stored("users", [](Collection& c) {
         // The check for taken names ignores case but leaves out the collection itself. A new
         // collection called "Users" is refused further down.
         c.Name = "Users";
       }),
       {}},
      {"a saved collection named like its own id", stored("posts", [](Collection& c) {
         // A name equal to an id is a clash only with another collection's id, as the row that
         // uses users_id for a name shows.
         c.Name = c.Id;
       }),
       {}},
      {"a rule on a hidden field",
       fresh("auth", "members", [](Collection& c) { c.ListRule = "tokenKey != ''"; }), {}},
      {"a rule on the request",
       fresh("base", "tags", [](Collection& c) { c.ViewRule = "@request.auth.id != ''"; }), {}},
      {"a field replaced by a new one of another type", stored("posts", [](Collection& c) {
         // The new field has an id of its own, so it counts as another field and not as "title"
         // with its type changed. The row further down that keeps the old id is refused.
         c.Fields.RemoveByName("title");
         c.Fields.Add(MakeField("number", {{"name", "title"}, {"id", "number_title"}}));
       }),
       {}},
      {"an index on a system field re-collated", stored("users", [](Collection& c) {
         // Keeping the index's name and Where leaves the collation as the only difference. The
         // email still counts as covered by its unique index.
         auto email = *FindSingleColumnUniqueIndex(c.Indexes, "email");
         c.AddIndex(email.IndexName, true, "`email` COLLATE NOCASE", email.Where);
       }),
       {}},

      // identity, type and name
      {"an id of other characters", fresh("base", "tags", [](Collection& c) { c.Id = "a-b"; }),
       {{"id", "validation_match_invalid"}}},
      {"an id that is taken", fresh("base", "tags", [&](Collection& c) { c.Id = users_id; }),
       {{"id", "validation_invalid_or_existing_id"}}},
      {"a changed id", stored("posts", [](Collection& c) { c.Id = "other"; }),
       {{"id", "validation_values_mismatch"}}},
      {"a changed system flag", stored("posts", [](Collection& c) { c.System = true; }),
       {{"system", "validation_collection_system_flag_change"}}},
      {"an unknown type", fresh("base", "tags", [](Collection& c) { c.Type = "table"; }),
       {{"type", "validation_in_invalid"}}},
      {"a changed type", stored("posts", [](Collection& c) { c.Type = "view"; }),
       {{"type", "validation_collection_type_change"},
        {"viewQuery", "validation_required"},
        {"indexes", "validation_indexes_not_supported"}}},
      {"no name", fresh("base", ""), {{"name", "validation_required"}}},
      {"a name with _via_", fresh("base", "posts_VIA_tags"), {{"name", "validation_found_via"}}},
      {"a name with a blank", fresh("base", "my posts"), {{"name", "validation_match_invalid"}}},
      {"a name taken in another case", fresh("base", "Users"),
       {{"name", "validation_collection_name_exists"}}},
      {"a name that is a collection id", fresh("base", users_id),
       {{"name", "validation_collection_name_id_duplicate"}}},
      {"the name of an internal table", fresh("base", "_params"),
       {{"name", "validation_collection_name_invalid"}}},
      {"a renamed system collection", stored("_superusers", [](Collection& c) {
         c.Name = "_admins";
       }),
       {{"name", "validation_collection_system_name_change"}}},

      // fields
      {"no fields", fresh("base", "tags", [](Collection& c) { c.Fields = FieldsList(); }),
       {{"fields", "validation_required"}}},
      {"no primary key", fresh("base", "tags", [&](Collection& c) {
         // Another field takes the place of "id", so the list is not empty and the error is the
         // missing key rather than the "required" of the row before.
         c.Fields.RemoveByName("id");
         c.Fields.Add(text("title"));
       }),
       {{"fields", "validation_missing_primary_key"}}},
      {"names that differ in case", fresh("base", "tags", [&](Collection& c) {
         // The new collection has its "id" field at position 0, so these two take 1 and 2, and the
         // error falls on the later one.
         c.Fields.Add({text("Title"), text("title")});
       }),
       {{"fields.2.name", "validation_duplicated_field_name"}}},
      {"an auth collection without verified", fresh("auth", "members", [](Collection& c) {
         c.Fields.RemoveByName("verified");
       }),
       {{"fields", "validation_missing_verified_field"}}},
      {"a visible password", fresh("auth", "members", [](Collection& c) {
         // Errors about an auth collection's own fields carry the field's name in the path, as in
         // "fields.password", where errors in a field's settings carry its position.
         c.Fields.GetByName("password")->SetHidden(false);
       }),
       {{"fields.password", "validation_must_be_system_and_hidden"}}},
      {"an email that is not a system field", fresh("auth", "members", [](Collection& c) {
         c.Fields.GetByName("email")->SetSystem(false);
       }),
       {{"fields.email", "validation_must_be_system"}}},
      {"a deleted system field", stored("_mfas", [](Collection& c) {
         c.Fields.RemoveByName("method");
       }),
       {{"fields", "validation_system_field_change"}}},
      {"a changed field type", stored("posts", [](Collection& c) {
         auto title = c.Fields.GetByName("title");
         // The old id with a new type is what makes this a type change. The field is found at
         // position 1, behind "id".
         c.Fields.Add(MakeField("number", {{"name", "title"}, {"id", title->GetId()}}));
       }),
       {{"fields.1", "validation_field_type_change"}}},
      {"a reserved auth field name", fresh("auth", "members", [&](Collection& c) {
         // A new auth collection already has six fields, at positions 0 to 5, so the added one is
         // reported as fields.6.
         c.Fields.Add(text("passwordConfirm"));
       }),
       {{"fields.6.name", "validation_reserved_field_name"}}},
      {"a field with bad settings", fresh("base", "tags", [](Collection& c) {
         // The missing collectionId does not stop MakeField. It comes to light when the field's
         // settings are validated as part of the collection.
         c.Fields.Add(MakeField("relation", {{"name", "owner"}}));
       }),
       {{"fields.1.collectionId", "validation_required"}}},

      // rules
      {"half a comparison", fresh("base", "tags", [](Collection& c) { c.ListRule = "title ="; }),
       {{"listRule", "validation_invalid_rule"}}},
      {"a missing field", fresh("base", "tags", [](Collection& c) { c.ViewRule = "missing = 1"; }),
       {{"viewRule", "validation_invalid_rule"}}},
      {"too many comparisons", fresh("base", "tags", [&](Collection& c) { c.DeleteRule = long_rule; }),
       {{"deleteRule", "validation_invalid_rule"}}},
      {"a changed system rule", stored("_mfas", [](Collection& c) { c.ListRule.reset(); }),
       {{"listRule", "validation_collection_system_rule_change"}}},
      {"a system rule changed from null to empty", stored("_mfas", [](Collection& c) {
         // A null rule and an empty one are different values, so going from one to the other
         // counts as a change of a system rule.
         c.CreateRule = "";
       }),
       {{"createRule", "validation_collection_system_rule_change"}}},
      {"a changed system auth rule", stored("_superusers", [](Collection& c) {
         c.Auth.AuthRule = "id != ''";
       }),
       {{"authRule", "validation_collection_system_rule_change"}}},
      {"a view with an empty create rule", [&] {
         auto v = View("SELECT id FROM posts");
         // On a view even an empty create rule is refused; the rule has to be null.
         v->CreateRule = "";
         return v;
       },
       {{"createRule", "validation_nil"}}},

      // indexes
      {"an index without columns", tags_with_indexes({"CREATE INDEX idx_tags ON tags ()"}),
       {{"indexes.0", "validation_invalid_index_expression"}}},
      {"two indexes of one name",
       tags_with_indexes({"CREATE INDEX idx_tags ON tags (id)",
                          "CREATE INDEX IDX_TAGS ON tags (id DESC)"}),
       {{"indexes.1", "validation_duplicated_index_name"}}},
      {"the name of another table's index",
       tags_with_indexes({"CREATE INDEX idx_posts_title ON tags (id)"}),
       {{"indexes.0", "validation_existing_index_name"}}},
      {"one definition twice",
       tags_with_indexes({"CREATE INDEX idx_a ON tags (id)", "CREATE INDEX idx_b ON `tags` (`id`)"}),
       {{"indexes.1", "validation_duplicated_index_definition"}}},
      {"a view with an index", [&] {
         auto v = View("SELECT id FROM posts");
         // The index is well formed and names the right table, so the error comes from the type:
         // views take no indexes.
         v->Indexes = {"CREATE INDEX idx_v ON posts_view (id)"};
         return v;
       },
       {{"indexes", "validation_indexes_not_supported"}}},
      {"a new auth collection without the email index", fresh("auth", "members",
                                                               drop_unique_email),
       {{"indexes", "validation_missing_required_unique_index"},
        {"passwordAuth.identityFields", "validation_missing_unique_constraint"}}},
      {"a saved auth collection without the email index", stored("users", drop_unique_email),
       {{"indexes", "validation_invalid_unique_system_field_index"},
        {"passwordAuth.identityFields", "validation_missing_unique_constraint"}}},

      // type options, joined with the attributes' errors
      {"a view without a query", [&] { return View(""); },
       {{"viewQuery", "validation_required"}, {"fields", "validation_required"}}},
      {"a view with a bad query", [&] { return View("SELECT title FROM posts"); },
       {{"viewQuery", "validation_invalid_view_query"}, {"fields", "validation_required"}}},
      {"MFA with a single method", fresh("auth", "members", [](Collection& c) {
         // A bad rule next to a bad option shows that the failed attribute check does not keep the
         // type's options from being checked. Both errors arrive in one result.
         c.ListRule = "title =";
         c.Auth.MFA.Enabled = true;
       }),
       {{"listRule", "validation_invalid_rule"},
        {"mfa.enabled", "validation_mfa_not_enough_auths"}}},
  };
  for (const Case& c : cases) {
    CollectionPtr collection = c.make();
    // Stops the test before a null collection reaches Validate, and names the row that made it.
    ASSERT_NE(collection, nullptr) << c.name;
    EXPECT_EQ(CodesOf(app_->Validate(collection)), c.want) << c.name;
  }
}

// The other tests compare codes; this one reads the message and the parameters from the JSON form.
// The rule's message is compared by its beginning, as the raw error follows it. The index belongs
// to "tags", yet text and parameter name "posts", the collection that already uses the name.
TEST_F(CollectionValidatorTest, ErrorsCarryTheirTextsAndParameters) {
  auto tags = NewBaseCollection("tags");
  tags->ListRule = "title =";
  tags->Indexes = {"CREATE INDEX idx_posts_title ON tags (id)"};
  auto r = app_->Validate(tags);
  ASSERT_FALSE(r);
  auto json = r.error().As<validation::Errors>()->ToJSON();
  EXPECT_TRUE(
      json.at("listRule").at("message").as_string().starts_with("Invalid rule. Raw error: "));
  EXPECT_EQ(json.at("indexes").at("0").at("message").as_string(),
            "The index name is already used in posts collection.");
  EXPECT_EQ(json.at("indexes").at("0").at("params").at("usedTableName").as_string(), "posts");
}

// Fields of a list cannot share an id once the save has rebuilt it, so this one is checked on
// the validator alone.
TEST_F(CollectionValidatorTest, FieldIdsMustBeUnique) {
  auto tags = NewBaseCollection("tags");
  tags->Fields.Add({MakeField("text", {{"name", "a"}}), MakeField("text", {{"name", "b"}})});
  // Position 0 is the "id" field, so 1 and 2 are "a" and "b". The error is expected at the later
  // of the two.
  tags->Fields.All()[2]->SetId(tags->Fields.All()[1]->GetId());
  EXPECT_EQ(CodesOf(ValidateCollection(*app_, nullptr, tags, nullptr)),
            (Codes{{"fields.2.id", "validation_duplicated_field_id"}}));
}

TEST_F(CollectionValidatorTest, EverySaveIsValidated) {
  auto tags = NewBaseCollection("tags");
  tags->ListRule = "title =";
  // The rule names a field that "tags" lacks and also breaks off after the operator. The refused
  // save must leave no table behind, which the next line checks.
  EXPECT_EQ(CodesOf(app_->Save(tags)), (Codes{{"listRule", "validation_invalid_rule"}}));
  EXPECT_FALSE(app_->HasTable("tags"));
  EXPECT_TRUE(app_->SaveNoValidate(tags));  // the check belongs to the validation step alone

  auto posts = Stored("posts");
  // The name check covers updates as well: a stored collection may not take the name of another
  // one.
  posts->Name = "_superusers";
  EXPECT_EQ(CodesOf(app_->Save(posts)), (Codes{{"name", "validation_collection_name_exists"}}));
}

// A new collection whose generated id was taken moves on before its id is checked.
TEST_F(CollectionValidatorTest, ATakenGeneratedIdMovesOn) {
  auto first = NewBaseCollection("dup");
  ASSERT_TRUE(app_->Save(first));
  auto second = NewBaseCollection("dup");
  // The id is generated when the collection is made and stays the same after the rename. Both
  // collections thus share an id while their names differ, which leaves the id as the only
  // possible clash.
  second->Name = "dup2";
  ASSERT_EQ(second->Id, first->Id);
  // Validate changes the collection it is given: the taken id gets a "2" appended, and validation
  // then finds nothing to report.
  EXPECT_EQ(CodesOf(app_->Validate(second)), Codes{});
  EXPECT_EQ(second->Id, first->Id + "2");
}

TEST_F(CollectionValidatorTest, AnImportValidatesEachCollection) {
  // The first refers to the second, which the import saves after it: the checks run once all
  // are saved.
  auto reader = NewBaseCollection("reader");
  // The rule can be resolved only when "library" and its field "shelf" exist. A check made right
  // after "reader" was saved would refuse it.
  reader->ListRule = "@collection.library.shelf != ''";
  auto library = NewBaseCollection("library");
  library->Fields.Add(MakeField("text", {{"name", "shelf"}}));
  auto imported = app_->ImportCollections({reader->ToJSON(), library->ToJSON()}, false);
  ASSERT_TRUE(imported) << imported.error().Message();

  auto bad = NewBaseCollection("bad");
  bad->ViewRule = "missing = 1";
  // The valid collection goes first, so that there is something to roll back when the second one
  // fails.
  auto r = app_->ImportCollections({NewBaseCollection("fine")->ToJSON(), bad->ToJSON()}, false);
  // An import reports one error under "collections", whichever collection failed. The path of the
  // inner error, here viewRule, is found only in the message, as indented JSON after the
  // collection's name and id.
  EXPECT_EQ(CodesOf(r), (Codes{{"collections", "validation_collections_import_failure"}}));
  ASSERT_FALSE(r);
  // The pointer leads into the error held by r, so r must stay alive while it is used.
  const auto* failure = std::get_if<validation::FieldError>(
      &r.error().As<validation::Errors>()->entries.at("collections"));
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->message.starts_with("Data validations failed for collection \"bad\" (" +
                                           bad->Id + "):\n{\n  \"viewRule\": {\n"))
      << failure->message;
  EXPECT_FALSE(app_->FindCollectionByNameOrId("fine"));  // the whole import rolled back

  // An update is checked against the version stored before the import.
  auto mfas = Stored("_mfas")->ToJSON();
  // Null differs from the stored list rule of this system collection, so the import must be
  // refused. Compared with the row just saved by the import itself, the change would not show.
  mfas["listRule"] = nullptr;
  EXPECT_EQ(CodesOf(app_->ImportCollections({mfas}, false)),
            (Codes{{"collections", "validation_collections_import_failure"}}));
}

}  // namespace
}  // namespace kd::core
