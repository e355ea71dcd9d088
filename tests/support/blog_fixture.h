// A migrated application seeded with a small blog: users (u1 Ann, u2 Bob), tags (t1 go, t2 c,
// t3 rust), posts (p1..p4 with an author and tags) and comments (c1, c2 on p1; c3 on p2).
// Record ids have 15 characters: tests write "p1" for "p1xxxxxxxxxxxxx" (Long/Short convert).
#pragma once

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/collections/collection.h"
#include "core/records/record.h"
#include "support/db_fixture.h"

namespace kd::test {

namespace json = boost::json;

// Builds a small relational data set on top of the migrated application, which already supplies
// the users collection. SetUp creates the collections first, then the records, each time from the
// referenced side to the referring side. Collection and Save both go through app_->Save, and Id
// looks up the generated collection ids that relation fields need. Save pads the short ids on the
// way in, while Short strips the padding from ids read back.
class BlogFixture : public MigratedAppFixture {
 protected:
  void SetUp() override {
    MigratedAppFixture::SetUp();
    Collection("tags", R"([{"name":"name","type":"text"}])");
    // Needs users and tags to exist, since their ids are written into the relation fields. Doubled
    // braces come out of fmt as single JSON braces; each plain {} takes an id.
    Collection("posts", fmt::format(R"([{{"name":"title","type":"text"}},
        {{"name":"views","type":"number"}},
        {{"name":"author","type":"relation","collectionId":"{}","maxSelect":1}},
        {{"name":"tags","type":"relation","collectionId":"{}","maxSelect":5}},
        {{"name":"data","type":"json"}},
        {{"name":"created","type":"autodate","onCreate":true}}])",
                                    Id("users"), Id("tags")));
    Collection("comments", fmt::format(R"([{{"name":"message","type":"text"}},
        {{"name":"post","type":"relation","collectionId":"{}","maxSelect":1}}])",
                                       Id("posts")));

    Save("users", {{"id", "u1"},
                   {"email", "a@x.com"},
                   {"emailVisibility", true},
                   {"name", "Ann"},
                   {"password", "12345678"}});
    Save("users", {{"id", "u2"},
                   {"email", "b@x.com"},
                   {"emailVisibility", false},
                   {"name", "Bob"},
                   {"password", "12345678"}});
    Save("tags", {{"id", "t1"}, {"name", "go"}});
    Save("tags", {{"id", "t2"}, {"name", "c"}});
    Save("tags", {{"id", "t3"}, {"name", "rust"}});
    Save("posts", {{"id", "p1"},
                   {"title", "Hello"},
                   {"views", 10},
                   {"author", "u1"},
                   {"tags", json::array{"t1", "t2"}},
                   {"data", json::object{{"a", 1}}}});
    // Holds present but empty values (title "", views 0), whereas p3 leaves out title, author and
    // tags altogether.
    Save(
        "posts",
        {{"id", "p2"}, {"title", ""}, {"views", 0}, {"author", "u2"}, {"tags", json::array{"t1"}}});
    Save("posts", {{"id", "p3"}, {"views", 5}});
    // The title contains % and _, which are wildcards in an SQL LIKE pattern.
    Save("posts", {{"id", "p4"},
                   {"title", "50%_off"},
                   {"views", 20},
                   {"author", "u1"},
                   {"tags", json::array{"t2", "t3"}}});
    Save("comments", {{"id", "c1"}, {"message", "hi there"}, {"post", "p1"}});
    Save("comments", {{"id", "c2"}, {"message", "bye"}, {"post", "p1"}});
    Save("comments", {{"id", "c3"}, {"message", "hi"}, {"post", "p2"}});
  }

  // Gives "" when the lookup fails, so a wrong name shows up only where the id is used.
  std::string Id(const std::string& name) {
    auto c = app_->FindCachedCollectionByNameOrId(name);
    return c ? (*c)->Id : "";
  }

  // Returns void because the ASSERT macros need it. The given indexes replace the collection's
  // whole list.
  void Collection(const std::string& name, const std::string& fields,
                  const std::vector<std::string>& indexes = {}) {
    auto c = core::NewBaseCollection(name);
    ASSERT_TRUE(c->Fields.AddMarshaledJSON(fields));
    c->Indexes = indexes;
    auto saved = app_->Save(c);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // Record ids have 15 characters: the tables write "p1" for "p1xxxxxxxxxxxxx".
  static std::string Long(std::string_view id) {
    // The id may have at most 15 characters, as the unsigned subtraction would wrap beyond that.
    // "p1" gets 13 x's; a full id stays unchanged.
    return std::string(id) + std::string(15 - id.size(), 'x');
  }
  // Strips every trailing x, so a short id must not itself end in x.
  static std::string Short(std::string id) {
    while (id.ends_with('x')) id.pop_back();
    return id;
  }

  // Takes data by value because the ids are rewritten in place. The collection must exist: the
  // lookup result is dereferenced unchecked.
  void Save(const std::string& collection, json::object data) {
    // Absent keys are skipped; those present must hold strings.
    for (const char* key : {"id", "author", "post"}) {
      if (auto* v = data.if_contains(key)) *v = Long(v->as_string());
    }
    if (auto* tags = data.if_contains("tags")) {
      for (auto& t : tags->as_array()) t = Long(t.as_string());
    }
    auto record = core::NewRecord(*app_->FindCachedCollectionByNameOrId(collection));
    record->Load(data);
    auto saved = app_->Save(record);
    ASSERT_TRUE(saved) << saved.error().Message();
  }
};

}  // namespace kd::test
