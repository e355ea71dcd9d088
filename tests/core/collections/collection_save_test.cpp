// Saving and deleting collections through the model hooks: the record table follows in the same
// transaction, generated ids that are taken move on, the cache is reloaded.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/collections/view_file.h"
#include "core/db/system_tables.h"
#include "core/fields/field_autodate.h"
#include "core/fields/field_json.h"
#include "core/fields/field_relation.h"
#include "core/fields/field_select.h"
#include "core/records/record.h"
#include "support/db_fixture.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

// Every test in the CollectionSaveTest suite starts with a fresh app_ from AppFixture plus an
// empty collections table, so saves go through the app's own model path and its hooks.
class CollectionSaveTest : public test::AppFixture {
 protected:
  // The base SetUp has to come first because app_ is used right after it. A failed ASSERT here
  // makes GoogleTest skip the test body, so no test runs without the collections table.
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(CreateCollectionsTable(*app_->NonconcurrentDB()));
  }

  // Only the name is set here. A test that needs the field's id reads it from the collection after
  // a save.
  static FieldPtr Json(const std::string& name) {
    auto f = std::make_shared<JSONField>();
    f->SetName(name);
    return f;
  }
};

// One collection object goes through create, alter and delete, so each step works on the table the
// step before it left behind.
TEST_F(CollectionSaveTest, SaveCreatesAndAltersTheTableAndDeleteDropsIt) {
  auto posts = NewBaseCollection("posts");
  posts->Fields.Add(Json("title"));
  posts->AddIndex("idx_title", false, "`title`");
  ASSERT_TRUE(app_->SaveNoValidate(posts));
  EXPECT_FALSE(posts->Created.IsZero());
  EXPECT_EQ(*app_->TableColumns("posts"), (std::vector<std::string>{"id", "title"}));
  EXPECT_EQ(app_->TableIndexes("posts")->count("idx_title"), 1u);
  // The title column belongs to a JSON field, so the stored text includes its own double quotes.
  // The same text must come back after the renames below.
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("INSERT INTO posts (title) VALUES ('\"kept\"')"));
  ASSERT_NE(app_->CachedCollections(), nullptr);  // reloaded after the save
  EXPECT_TRUE(app_->FindCachedCollectionByNameOrId("posts"));

  // The id is taken before the rename. Finding it again under the new name shows that the field
  // was followed by id and not dropped and added anew.
  const std::string title_id = posts->Fields.GetByName("title")->GetId();
  // Field, index and collection all change in a single save, so the column rename, the index on
  // the new column and the table rename have to work together.
  posts->Fields.GetByName("title")->SetName("heading");
  posts->AddIndex("idx_title", false, "`heading`");
  posts->Name = "articles";
  // The result lives only inside the if statement, and FAIL prints the error's own message, which
  // a bare ASSERT_TRUE would not show.
  if (auto r_ = app_->SaveNoValidate(posts); !r_) FAIL() << r_.error().Message();
  EXPECT_FALSE(app_->HasTable("posts"));
  // Reading the old row through both new names proves that the table was altered in place or
  // copied with its data, not created empty.
  auto rows = app_->DB()->QueryStrings("SELECT heading FROM articles");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"\"kept\""}}));
  auto reloaded = app_->FindCollectionByNameOrId("articles");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Fields.GetByName("heading")->GetId(), title_id);  // ids survive renames

  // A delete has to take away the table and the cached entry together. A stale cache would still
  // offer a collection that has no table.
  if (auto r_ = app_->Delete(posts); !r_) FAIL() << r_.error().Message();
  EXPECT_FALSE(app_->HasTable("articles"));
  EXPECT_FALSE(app_->FindCachedCollectionByNameOrId("articles"));
}

// The id must change before the second collection is stored, and the index statements contain that
// id. If they kept the old one, their names would clash with the indexes of the first collection.
TEST_F(CollectionSaveTest, ATakenGeneratedIdMovesOnWithItsIndexNames) {
  auto first = NewAuthCollection("users");
  if (auto r_ = app_->SaveNoValidate(first); !r_) FAIL() << r_.error().Message();
  // Same type and name give the same generated id; the name is made unique by hand.
  auto second = NewAuthCollection("users");
  second->Name = "users2";
  ASSERT_EQ(second->Id, first->Id);
  if (auto r_ = app_->SaveNoValidate(second); !r_) FAIL() << r_.error().Message();
  EXPECT_EQ(second->Id, first->Id + "2");
  // The new id is the old one with "2" appended, so a search for the old id would match both
  // forms. The check therefore looks for the longer one.
  for (const auto& statement : second->Indexes) {
    EXPECT_NE(statement.find(second->Id), std::string::npos) << statement;
  }
}

// A refused delete has to leave the record table in place as well as return the error.
TEST_F(CollectionSaveTest, SystemCollectionsCannotBeDeleted) {
  auto params = NewBaseCollection("_things");
  // The system flag is set by hand, since NewBaseCollection is given only a name.
  params->System = true;
  if (auto r_ = app_->SaveNoValidate(params); !r_) FAIL() << r_.error().Message();
  auto r = app_->Delete(params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "[_things] system collections cannot be deleted");
  EXPECT_TRUE(app_->HasTable("_things"));
}

// Two filters are checked at once: a model that is not a collection must not reach the hook, and a
// hook bound to "other" must not run for "posts". Exactly one entry in seen proves both.
TEST_F(CollectionSaveTest, CollectionHooksRunForCollectionsOnly) {
  std::vector<std::string> seen;
  // Calling e.Next() hands control to the rest of the chain. A hook that returns without it stops
  // the operation there, as TruncateEndsWhenAHookKeepsTheRecords shows for deletes.
  app_->OnCollectionCreate().BindFunc([&](CollectionEvent& e) {
    seen.push_back(e.collection->Name);
    return e.Next();
  });
  app_->OnCollectionCreate({"other"}).BindFunc([&](CollectionEvent& e) {
    seen.push_back("tagged");
    return e.Next();
  });
  if (auto r_ = app_->Save(test::Thing::New("a", "not a collection")); !r_)
    FAIL() << r_.error().Message();
  if (auto r_ = app_->SaveNoValidate(NewBaseCollection("posts")); !r_)
    FAIL() << r_.error().Message();
  EXPECT_EQ(seen, std::vector<std::string>{"posts"});
}

}  // namespace
}  // namespace kd::core

namespace kd::core {
namespace {

// Field types of a view come from its select list: a plain column takes the type of its source
// field, while expressions get a type from their form.
TEST_F(CollectionSaveTest, ViewCollectionsInferTheirFields) {
  auto posts = NewBaseCollection("posts");
  auto tag = std::make_shared<SelectField>();
  tag->SetName("tag");
  tag->Values = {"a", "b"};
  posts->Fields.Add({Json("title"), tag});
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();
  auto comments = NewBaseCollection("comments");
  comments->Fields.Add(Json("post"));
  if (auto r = app_->SaveNoValidate(comments); !r) FAIL() << r.error().Message();

  auto view = NewViewCollection("post_stats");
  // The columns cover one case each: the view's own id, a copied select field, the id of another
  // collection, a count, a cast to text and a bare expression. The closing semicolon is accepted.
  view->ViewQuery =
      "SELECT p.id, p.tag as label, c.id as comment, count(c.id) as total, "
      "CAST(p.title AS TEXT) as t, (1 + 1) as two FROM posts p LEFT JOIN comments c ON c.post = "
      "p.id "
      "GROUP BY p.id;";
  if (auto r = app_->SaveNoValidate(view); !r) FAIL() << r.error().Message();
  // Joining name and type into one string lets a single comparison check names, types and order.
  // For example, c.id becomes "comment:relation" because it is the id of a comments record, and (1
  // + 1) becomes "two:json".
  std::vector<std::string> shape;
  for (const auto& f : view->Fields.All()) shape.push_back(f->GetName() + ":" + f->Type());
  EXPECT_EQ(shape, (std::vector<std::string>{"id:text", "label:select", "comment:relation",
                                             "total:number", "t:text", "two:json"}));
  EXPECT_TRUE(app_->HasTable("post_stats"));
  // The inferred fields must also be in the stored collection, not just in the object that was
  // saved.
  auto stored = app_->FindCollectionByNameOrId("post_stats");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->Fields.Size(), 6u);

  // The first query returns no id column, the second is not a select, and the third puts another
  // statement behind the semicolon.
  const std::vector<std::string> refused = {
      "SELECT count(*) as total FROM posts",
      "DELETE FROM posts",
      "SELECT id FROM posts; DROP TABLE posts",
  };
  for (const auto& q : refused) {
    auto bad = NewViewCollection("bad_view");
    bad->ViewQuery = q;
    // After a refusal neither the view nor its collection row may remain, so the save must fail as
    // a whole.
    EXPECT_FALSE(app_->SaveNoValidate(bad)) << q;
    EXPECT_FALSE(app_->HasTable("bad_view")) << q;
    EXPECT_FALSE(app_->FindCollectionByNameOrId("bad_view")) << q;
  }
  // The refused queries named this table in a DELETE and a DROP, so it must still exist.
  EXPECT_TRUE(app_->HasTable("posts"));
}

}  // namespace
}  // namespace kd::core

namespace kd::core {
namespace {

// Reads the options column directly from the table, so a test sees the stored text and not what
// loading a collection makes of it. A failed query or an unknown name gives an empty string.
std::string StoredOptions(const App& app, const std::string& name) {
  auto rows =
      app.DB()->QueryStrings("SELECT options FROM _collections WHERE name = '" + name + "'");
  return rows && !rows->empty() ? (*rows)[0][0] : "";
}

// The JSON form and the stored options differ on purpose: the first leaves the secrets out, the
// second must keep them or they would be lost on reload.
TEST_F(CollectionSaveTest, AuthSecretsStayOutOfTheJSONForm) {
  auto users = NewAuthCollection("users");
  if (auto r = app_->SaveNoValidate(users); !r) FAIL() << r.error().Message();
  std::string json = users->String();
  EXPECT_EQ(json.find("\"secret\""), std::string::npos) << json;
  EXPECT_EQ(json.find("clientSecret"), std::string::npos) << json;
  // The authToken section itself must still be present, so the two checks above cannot pass just
  // because the whole section is gone.
  EXPECT_NE(json.find("\"authToken\""), std::string::npos) << json;
  std::string stored = StoredOptions(*app_, "users");
  EXPECT_NE(stored.find(users->Auth.AuthToken.Secret), std::string::npos);

  // Decoding the JSON form over the stored collection keeps the secrets it does not show.
  auto loaded = *app_->FindCollectionByNameOrId("users");
  // The secret is copied before decoding, since FromJSON changes the loaded object in place.
  std::string secret = loaded->Auth.AuthToken.Secret;
  ASSERT_TRUE(loaded->FromJSON(boost::json::parse(json).as_object()));
  EXPECT_EQ(loaded->Auth.AuthToken.Secret, secret);
}

// Three saves of one object go from a null rule to an empty one and then to a real one. Only the
// last step counts as a change and renews the secret.
TEST_F(CollectionSaveTest, ChangingTheAuthRuleRenewsTheAuthTokenSecret) {
  auto users = NewAuthCollection("users");
  users->Auth.AuthRule.reset();
  if (auto r = app_->SaveNoValidate(users); !r) FAIL() << r.error().Message();
  // This is a copy, because a later save may replace the secret inside the object.
  std::string first = users->Auth.AuthToken.Secret;

  users->Auth.AuthRule = "";  // null and empty read the same
  if (auto r = app_->SaveNoValidate(users); !r) FAIL() << r.error().Message();
  EXPECT_EQ(users->Auth.AuthToken.Secret, first);

  users->Auth.AuthRule = "verified = true";
  if (auto r = app_->SaveNoValidate(users); !r) FAIL() << r.error().Message();
  EXPECT_NE(users->Auth.AuthToken.Secret, first);
  // The renewed secret has to be in the stored collection as well as in the saved object.
  // Otherwise the two would disagree after a reload.
  EXPECT_EQ((*app_->FindCollectionByNameOrId("users"))->Auth.AuthToken.Secret,
            users->Auth.AuthToken.Secret);
}

// A key the cipher refuses, or a sealed secret that does not open, is an error: never a secret
// stored in the clear, nor sealed text taken for the secret.
TEST(CollectionSecretsTest, EncryptionFailuresAreErrors) {
  // No app is needed here: options are sealed and opened directly on collection objects, with the
  // key passed in by the test.
  auto users = NewAuthCollection("users");
  const std::string secret = users->Auth.AuthToken.Secret;
  // This key has 9 characters instead of 32. The call must fail, and the error text must not
  // contain the secret it could not seal.
  auto plain = users->OptionsJSON("short key");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message().find(secret), std::string::npos);

  constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  auto sealed = users->OptionsJSON(kKey);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  // Each call reads the sealed options into a new collection and then opens them with the given
  // key, so the two attempts share no state. EXPECT is used because ASSERT works only in functions
  // that return void, and this lambda returns a pair.
  auto read_back = [&](std::string_view key) {
    auto c = NewAuthCollection("users");
    EXPECT_TRUE(c->ReadOptionsJSON(*sealed));
    auto r = c->DecryptSecrets(key);
    return std::make_pair(r, c->Auth.AuthToken.Secret);
  };
  auto [opened, opened_secret] = read_back(kKey);
  EXPECT_TRUE(opened);
  EXPECT_EQ(opened_secret, secret);
  // This key has the right length but other characters, so the failure comes from opening the
  // sealed text and not from the length check.
  auto [refused, kept] = read_back("fedcba9876543210fedcba9876543210");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("wrong encryption key"), std::string::npos);
}

// Several apps run one after another over the same data directory, each with another key setup.
// That shows how rows written under one setup read under the next, which the single app of the
// fixture cannot do.
TEST(CollectionSecretsTest, EncryptedWithTheConfiguredKey) {
  test::TempDir tmp;
  // The variable is already set here, but the first app does not use it: EncryptionEnv is filled
  // in only for the later apps.
  setenv("KD_TEST_COLLECTIONS_KEY", "0123456789abcdef0123456789abcdef", 1);
  BaseAppConfig config;
  config.DataDir = tmp.Join("data");
  App plain_app = NewBaseApp(config);
  ASSERT_TRUE(plain_app.Bootstrap());
  ASSERT_TRUE(CreateCollectionsTable(*plain_app.NonconcurrentDB()));
  // Stored before a key was configured: plain secrets.
  auto old = NewAuthCollection("old_users");
  ASSERT_TRUE(plain_app.SaveNoValidate(old));
  // The state is reset before the next app is created over the same data directory.
  ASSERT_TRUE(plain_app.ResetBootstrapState());

  config.EncryptionEnv = "KD_TEST_COLLECTIONS_KEY";
  App app = NewBaseApp(config);
  ASSERT_TRUE(app.Bootstrap());
  auto users = NewAuthCollection("users");
  ASSERT_TRUE(app.SaveNoValidate(users));
  std::string stored = StoredOptions(app, "users");
  // The raw row must not contain the secret, while the lookup below returns it opened.
  EXPECT_EQ(stored.find(users->Auth.AuthToken.Secret), std::string::npos) << stored;
  EXPECT_EQ((*app.FindCollectionByNameOrId("users"))->Auth.AuthToken.Secret,
            users->Auth.AuthToken.Secret);
  // Rows stored in plain form must stay readable once a key is configured.
  EXPECT_EQ((*app.FindCollectionByNameOrId("old_users"))->Auth.AuthToken.Secret,
            old->Auth.AuthToken.Secret);
  ASSERT_TRUE(app.ResetBootstrapState());

  // Another key of the right length never turns the sealed text into the secret: the cache load
  // and every lookup fail loudly.
  setenv("KD_TEST_COLLECTIONS_KEY", "fedcba9876543210fedcba9876543210", 1);
  App wrong_key = NewBaseApp(config);
  // The wrong key shows up already at bootstrap, because loading the cache has to open the secrets
  // of "users".
  auto booted = wrong_key.Bootstrap();
  ASSERT_FALSE(booted);
  EXPECT_NE(booted.error().Message().find(
                "failed to decrypt the secrets of collection \"users\" (wrong encryption key?)"),
            std::string::npos)
      << booted.error().Message();
  // Lookups are made even though bootstrap failed. The sealed collection gives an error, while
  // "old_users" still loads because its secrets were stored in plain form.
  auto found = wrong_key.FindCollectionByNameOrId("users");
  ASSERT_FALSE(found);
  EXPECT_TRUE(wrong_key.FindCollectionByNameOrId("old_users"));
  ASSERT_TRUE(wrong_key.ResetBootstrapState());

  // A key AES-256 cannot use is refused before anything is opened or stored.
  for (const char* bad : {"short", "0123456789abcdef0123456789abcdef0"}) {
    // The two keys have 5 and 33 characters, so one is too short and the other just one character
    // too long. The message must name the actual length.
    setenv("KD_TEST_COLLECTIONS_KEY", bad, 1);
    App bad_key = NewBaseApp(config);
    auto refused = bad_key.Bootstrap();
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(),
              "invalid encryption key in \"KD_TEST_COLLECTIONS_KEY\": it must be 32 characters "
              "long, not " +
                  std::to_string(std::string_view(bad).size()));
    EXPECT_FALSE(bad_key.IsBootstrapped());
  }
  // The environment belongs to the whole process, so the variable is removed to keep it from later
  // tests.
  unsetenv("KD_TEST_COLLECTIONS_KEY");
}

}  // namespace
}  // namespace kd::core

namespace kd::core {
namespace {

// Deleting a collection that a relation points to is refused until the integrity checks are
// switched off on that collection object.
TEST_F(CollectionSaveTest, ReferencedCollectionsCannotBeDeleted) {
  auto users = NewBaseCollection("users");
  if (auto r = app_->SaveNoValidate(users); !r) FAIL() << r.error().Message();
  auto posts = NewBaseCollection("posts");
  auto author = std::make_shared<RelationField>();
  author->SetName("author");
  author->CollectionId = users->Id;
  posts->Fields.Add(author);
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();

  auto refs = app_->FindCollectionReferences(*users);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 1u);
  // Each entry pairs a referencing collection with the fields that point to the given one, here
  // "posts" with its "author" field.
  EXPECT_EQ((*refs)[0].first->Name, "posts");
  EXPECT_EQ((*refs)[0].second[0]->GetName(), "author");
  // The second argument lists collection ids to leave out. With posts excluded no reference is
  // left.
  EXPECT_TRUE(app_->FindCachedCollectionReferences(*users, {posts->Id})->empty());

  auto r = app_->Delete(users);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "[users] failed to delete due to existing relation references: posts");
  EXPECT_TRUE(app_->HasTable("users"));

  // The relation field in posts still exists, so this delete succeeds only because the checks are
  // off.
  users->IntegrityChecks(false);
  EXPECT_TRUE(app_->Delete(users));
  EXPECT_FALSE(app_->HasTable("users"));
}

// Every record has to pass through the delete hooks. A single SQL DELETE would empty the table
// too, but the counter would stay at zero.
TEST_F(CollectionSaveTest, TruncateDeletesEveryRecordThroughTheDeletePath) {
  auto posts = NewBaseCollection("posts");
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();
  // The recursive query counts x from 1 to 1200 and makes 15-character ids, an "r" followed by x
  // padded to 14 digits. Inserting by SQL keeps the setup quick and outside the model hooks.
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x < 1200) "
      "INSERT INTO posts (id) SELECT printf('r%014d', x) FROM n"));
  int deletes = 0;
  app_->OnModelDelete({"posts"}).BindFunc([&](ModelEvent& e) {
    ++deletes;
    return e.Next();
  });
  ASSERT_TRUE(app_->TruncateCollection(*posts));
  EXPECT_EQ(deletes, 1200);
  EXPECT_EQ(*app_->DB()->QueryStrings("SELECT count(*) FROM posts"),
            (std::vector<std::vector<std::string>>{{"0"}}));

  // The view is never saved, so the refusal rests on the collection's type and not on a missing
  // table.
  auto view = NewViewCollection("v");
  auto refused = app_->TruncateCollection(*view);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "view collections cannot be truncated since they don't store their own records.");
}

TEST_F(CollectionSaveTest, TruncateEndsWhenAHookKeepsTheRecords) {
  auto posts = NewBaseCollection("posts");
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("INSERT INTO posts (id) VALUES ('a'), ('b')"));
  // The hook reports success without calling Next, so the actual delete never runs. The records
  // stay although no delete returned an error, and a truncate that simply repeats until the table
  // is empty would never end.
  app_->OnModelDelete({"posts"}).BindFunc([](ModelEvent&) -> Result<> { return {}; });
  auto r = app_->TruncateCollection(*posts);  // ends with an error instead of looping
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to truncate \"posts\": a pass deleted no record (a delete hook kept them)");
  EXPECT_EQ(*app_->DB()->QueryStrings("SELECT count(*) FROM posts"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
}  // namespace kd::core

namespace kd::core {
namespace {

// The flags of a system autodate field are fixed once stored. The field is validated twice, first
// unchanged and then with one flag flipped, so the difference comes from that flag alone.
TEST_F(CollectionSaveTest, SystemAutodateFlagsCannotChange) {
  auto posts = NewBaseCollection("posts");
  auto created = std::make_shared<AutodateField>();
  created->SetName("created");
  created->SetSystem(true);
  created->OnCreate = true;
  posts->Fields.Add(created);
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();

  auto field = std::dynamic_pointer_cast<AutodateField>(posts->Fields.GetByName("created"));
  ASSERT_TRUE(field->ValidateSettings(nullptr, *app_, *posts));
  field->OnUpdate = true;
  auto r = field->ValidateSettings(nullptr, *app_, *posts);
  ASSERT_FALSE(r);
  // As returns a null pointer when the error is of another type, so the pointer is checked before
  // the entries are read.
  const auto* errors = r.error().As<validation::Errors>();
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(std::get<validation::FieldError>(errors->entries.at("onUpdate")).code,
            "validation_values_mismatch");
  // Only the flag that changed may be reported.
  EXPECT_FALSE(errors->entries.contains("onCreate"));
}

}  // namespace
}  // namespace kd::core

namespace kd::core {
namespace {

// A view holds copies of the fields it selects, so saving the source collection has to refresh
// them, and deleting the source has to be refused while the view reads it.
TEST_F(CollectionSaveTest, ViewsFollowTheCollectionsTheyRead) {
  auto posts = NewBaseCollection("posts");
  auto title = std::make_shared<JSONField>();
  title->SetName("title");
  posts->Fields.Add(title);
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();
  auto view = NewViewCollection("titles");
  view->ViewQuery = "SELECT id, title FROM posts";
  if (auto r = app_->SaveNoValidate(view); !r) FAIL() << r.error().Message();

  // The field is changed through the pointer that was added to posts, so saving posts stores the
  // new limit.
  title->MaxSize = 100;
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();
  // The view was not saved again by the test. Its copied field can show the new limit only if
  // saving posts updated the view too.
  auto stored = *app_->FindCollectionByNameOrId("titles");
  auto copied = std::dynamic_pointer_cast<JSONField>(stored->Fields.GetByName("title"));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->MaxSize, 100);

  auto r = app_->Delete(posts);
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(
      r.error().Message().rfind("[posts] failed to delete due to existing view dependency: ", 0),
      0u)
      << r.error().Message();
  EXPECT_TRUE(app_->HasTable("posts"));
}

}  // namespace
}  // namespace kd::core

namespace kd::core {
namespace {

// Both halves of a relation are checked against the database: the settings against stored
// collections, and the value against existing records.
TEST_F(CollectionSaveTest, RelationChecksAgainstStoredCollections) {
  auto users = NewBaseCollection("users");
  if (auto r = app_->SaveNoValidate(users); !r) FAIL() << r.error().Message();
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec("INSERT INTO users (id) VALUES ('u1'), ('u2')"));
  auto view = NewViewCollection("user_ids");
  view->ViewQuery = "SELECT id FROM users";
  if (auto r = app_->SaveNoValidate(view); !r) FAIL() << r.error().Message();

  auto posts = NewBaseCollection("posts");
  auto author = std::make_shared<RelationField>();
  author->SetName("author");
  author->CollectionId = users->Id;
  author->MaxSelect = 2;
  posts->Fields.Add(author);
  EXPECT_TRUE(author->ValidateSettings(nullptr, *app_, *posts));

  // Gives an empty string on success, the code stored under the key, or the whole message if the
  // error has another form. A failed comparison then prints what really came back.
  auto code_of = [](const Result<>& r, const std::string& key) -> std::string {
    if (r) return "";
    const auto* errors = r.error().As<validation::Errors>();
    if (errors == nullptr || !errors->entries.contains(key)) return r.error().Message();
    return std::get<validation::FieldError>(errors->entries.at(key)).code;
  };
  author->CollectionId = "users";  // a name is not a reference
  EXPECT_EQ(code_of(author->ValidateSettings(nullptr, *app_, *posts), "collectionId"),
            "validation_field_relation_missing_collection");
  // A view cannot be the target of a relation in a base collection, even though it is stored and
  // has an id.
  author->CollectionId = view->Id;
  EXPECT_EQ(code_of(author->ValidateSettings(nullptr, *app_, *posts), "collectionId"),
            "validation_relation_field_non_view_base_collection");
  author->CollectionId = users->Id;
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();
  // The same target now gives another code. Since posts is stored with a relation to users, the
  // changed target is reported instead of the view error above.
  author->CollectionId = view->Id;
  EXPECT_EQ(code_of(author->ValidateSettings(nullptr, *app_, *posts), "collectionId"),
            "validation_field_relation_change");
  // The valid target is put back because the value checks below look up the ids in that
  // collection.
  author->CollectionId = users->Id;

  auto record = std::make_shared<Record>(posts);
  record->SetRaw("author", boost::json::array{"u1", "u2"});
  EXPECT_TRUE(author->ValidateValue(nullptr, *app_, *record));
  // One unknown id out of two is enough to refuse the whole value.
  record->SetRaw("author", boost::json::array{"u1", "missing"});
  auto missing = author->ValidateValue(nullptr, *app_, *record);
  ASSERT_FALSE(missing);
  EXPECT_EQ(validation::AsFieldError(missing.error())->code, "validation_missing_rel_records");
}

}  // namespace
}  // namespace kd::core

namespace kd::core {
namespace {

// A file name found in a view is followed back through the view's query, or through several nested
// ones, to the record that really holds it.
TEST_F(CollectionSaveTest, FilesShownThroughViewsLeadToTheirRecords) {
  auto posts = NewBaseCollection("posts");
  auto docs = std::make_shared<SelectField>();
  docs->SetName("docs");
  docs->Values = {"a.png", "b.png", "c.png"};
  // With up to three values, docs is stored as a JSON array, while cover holds one plain string.
  // The lookup has to handle both forms.
  docs->MaxSelect = 3;
  auto cover = std::make_shared<SelectField>();
  cover->SetName("cover");
  cover->Values = {"a.png", "c.png"};
  posts->Fields.Add({docs, cover});
  if (auto r = app_->SaveNoValidate(posts); !r) FAIL() << r.error().Message();
  ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
      "INSERT INTO posts (id, docs, cover) VALUES ('p1', '[\"a.png\",\"b.png\"]', 'c.png'), "
      "('p2', '[\"c.png\"]', 'a.png')"));
  auto v1 = NewViewCollection("v1");
  v1->ViewQuery = "SELECT id, docs, cover FROM posts";
  if (auto r = app_->SaveNoValidate(v1); !r) FAIL() << r.error().Message();
  auto v2 = NewViewCollection("v2");
  // This view reads another view and renames docs to files, so a lookup has to go through two
  // queries and one alias to reach posts.
  v2->ViewQuery = "SELECT id, docs as files, cover FROM v1";
  if (auto r = app_->SaveNoValidate(v2); !r) FAIL() << r.error().Message();

  // Only p1 has b.png in its list, and the result must be a posts record, not a row of the view.
  auto by_list = FindRecordByViewFile(*app_, "v2", "files", "b.png");
  ASSERT_TRUE(by_list) << by_list.error().Message();
  EXPECT_EQ((*by_list)->Id, "p1");
  EXPECT_EQ((*by_list)->Collection()->Name, "posts");
  // The docs list of p1 also contains a.png, so searching the wrong column would lead to p1
  // instead of p2.
  auto by_single = FindRecordByViewFile(*app_, "v1", "cover", "a.png");
  ASSERT_TRUE(by_single) << by_single.error().Message();
  EXPECT_EQ((*by_single)->Id, "p2");

  // Three failures stay distinct: the collection is not a view, the view has no such field, or no
  // record holds the file. The last one is the usual no-rows error, so callers can tell it apart.
  EXPECT_EQ(FindRecordByViewFile(*app_, "posts", "docs", "a.png").error().Message(),
            "not a view collection");
  EXPECT_EQ(FindRecordByViewFile(*app_, "v2", "missing", "a.png").error().Message(),
            "no query file field found");
  EXPECT_TRUE(FindRecordByViewFile(*app_, "v1", "cover", "zzz.png").error().Is(dbx::ErrNoRows()));
}

}  // namespace
}  // namespace kd::core
