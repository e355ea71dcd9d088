/*
 * Exercises importing collections from JSON against a test database: round trips, visibility while
 * the transaction is open, removal of what an import leaves out, and rollback on failure. The
 * tests build collections in memory, pass their JSON forms to the import and then check the stored
 * collections, the cache and the tables. The collections table is created during setup, since the
 * imports and saves write to it.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/db/system_tables.h"
#include "core/fields/field_json.h"
#include "support/db_fixture.h"

namespace kd::core {
namespace {

class CollectionImportTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(CreateCollectionsTable(*app_->NonconcurrentDB()));
  }
  static FieldPtr Json(const std::string& name) {
    auto f = std::make_shared<JSONField>();
    f->SetName(name);
    return f;
  }
  // Sorted so that the expected lists do not depend on load order. A failed load is recorded as a
  // test failure and gives an empty list.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    auto all = app_->FindAllCollections();
    EXPECT_TRUE(all);
    for (const auto& c : all.value_or(std::vector<std::shared_ptr<Collection>>{})) {
      names.push_back(c->Name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CollectionImportTest, ExportedCollectionsImportBackIdentically) {
  auto posts = NewBaseCollection("posts");
  posts->Fields.Add(Json("title"));
  auto users = NewAuthCollection("users");
  std::vector<boost::json::object> items = {posts->ToJSON(), users->ToJSON()};
  ASSERT_TRUE(app_->ImportCollections(items, false));
  auto stored_posts = *app_->FindCollectionByNameOrId("posts");
  // The expected side goes through JSON as well, so both sides have had the same decoding applied.
  EXPECT_EQ(stored_posts->Fields.String(), (*CollectionFromJSON(posts->ToJSON()))->Fields.String());
  EXPECT_TRUE(app_->HasTable("users"));

  // Again, from the stored JSON forms: nothing changes.
  auto before = (*app_->FindCollectionByNameOrId("users"))->String();
  std::string raw = "[" + stored_posts->String() + "," + before + "]";
  ASSERT_TRUE(app_->ImportCollectionsByMarshaledJSON(raw, false));
  auto after = (*app_->FindCollectionByNameOrId("users"))->String();
  // The second import may touch the updated time, so that key is left out of the comparison.
  auto strip_updated = [](std::string s) {
    auto o = boost::json::parse(s).as_object();
    o.erase("updated");
    return boost::json::serialize(o);
  };
  EXPECT_EQ(strip_updated(after), strip_updated(before));
}

// An import is one transaction: what it has saved so far is visible inside it (to later saves and
// their hooks) and to nobody else until it commits.
TEST_F(CollectionImportTest, UncommittedCollectionsStayInsideTheTransaction) {
  ASSERT_TRUE(app_->ReloadCachedCollections());
  std::vector<std::string> seen;
  app_->OnCollectionCreate().BindFunc([&](CollectionEvent& e) {
    if (e.collection->Name == "second" || e.collection->Name == "refused") {
      // app_ is the application outside the import and e.app the one inside its transaction. "-
      // inside" therefore means that the hook can see the first collection through the event
      // alone.
      seen.push_back(std::string(app_->FindCachedCollectionByNameOrId("first") ? "outside" : "-") +
                     " " + (e.app.FindCachedCollectionByNameOrId("first") ? "inside" : "-"));
    }
    // Failing here, after the first collection was saved, forces the rollback of a partly finished
    // import.
    if (e.collection->Name == "refused") return Result<>(Fail("refused"));
    return e.Next();
  });

  auto first = NewBaseCollection("first");
  auto refused = NewBaseCollection("refused");
  ASSERT_FALSE(app_->ImportCollections({first->ToJSON(), refused->ToJSON()}, false));
  EXPECT_FALSE(app_->FindCachedCollectionByNameOrId("first"));  // rolled back

  auto second = NewBaseCollection("second");
  ASSERT_TRUE(app_->ImportCollections({first->ToJSON(), second->ToJSON()}, false));
  // One entry comes from the refused import and one from the successful one.
  EXPECT_EQ(seen, (std::vector<std::string>{"- inside", "- inside"}));
  EXPECT_TRUE(app_->FindCachedCollectionByNameOrId("first"));  // published after the commit
  EXPECT_TRUE(app_->FindCachedCollectionByNameOrId("second"));
}

TEST_F(CollectionImportTest, DeleteMissingAndKeptFields) {
  auto posts = NewBaseCollection("posts");
  posts->Fields.Add({Json("title"), Json("body")});
  ASSERT_TRUE(app_->SaveNoValidate(posts));
  auto system = NewBaseCollection("_system_things");
  // The flag spares this collection when missing ones are deleted, while "extra", which is just as
  // absent from the item, is dropped together with its table.
  system->System = true;
  ASSERT_TRUE(app_->SaveNoValidate(system));
  ASSERT_TRUE(app_->SaveNoValidate(NewBaseCollection("extra")));

  // Without deleteMissing: fields missing from the item stay.
  boost::json::object item = {{"name", "posts"},
                              {"fields", boost::json::array{Json("title")->ToJSON()}}};
  ASSERT_TRUE(app_->ImportCollections({item}, false));
  EXPECT_EQ((*app_->FindCollectionByNameOrId("posts"))->Fields.FieldNames(),
            (std::vector<std::string>{"title", "id", "body"}));  // carried over after the item's
  EXPECT_EQ(Names(), (std::vector<std::string>{"_system_things", "extra", "posts"}));

  // With it: missing collections (but system ones) and missing fields (but system ones) go.
  ASSERT_TRUE(app_->ImportCollections({item}, true));
  EXPECT_EQ((*app_->FindCollectionByNameOrId("posts"))->Fields.FieldNames(),
            (std::vector<std::string>{"title", "id"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"_system_things", "posts"}));
  EXPECT_FALSE(app_->HasTable("extra"));
}

TEST_F(CollectionImportTest, AFailedImportChangesNothing) {
  auto good = NewBaseCollection("good");
  auto bad = NewBaseCollection("bad");
  // The good collection comes first in the list, so the checks below show that work done before
  // the failure is undone, its table included.
  bad->Indexes = {"not an index"};
  auto r = app_->ImportCollections({good->ToJSON(), bad->ToJSON()}, false);
  ASSERT_FALSE(r);
  // Finding the text at position 0 makes this a prefix test; the cause that follows the prefix is
  // left open.
  EXPECT_EQ(r.error().Message().rfind("failed to save collection \"bad\": ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE(app_->HasTable("good"));
  // An empty list is refused as an error rather than accepted as an import with nothing to do.
  EXPECT_EQ(app_->ImportCollections({}, false).error().Message(), "no collections to import");
}

}  // namespace
}  // namespace kd::core
