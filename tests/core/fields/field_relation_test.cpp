// The relation field: value normalisation, storage value, setters, and the checks that need no
// related collection. (Existence of the related collection and records is checked through the
// collections cache and is covered with the collection queries.)
#include "core/fields/field_relation.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/app/app.h"
#include "core/records/record.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// MaxSelect is the one setting that varies here, because it decides whether the value is a single
// id or a list. CollectionId stays empty, so a test that uses this field must stop short of
// looking up related records.
std::shared_ptr<RelationField> Relation(int64_t max_select) {
  auto f = std::make_shared<RelationField>();
  f->SetId("rel1");
  f->SetName("tags");
  f->MaxSelect = max_select;
  return f;
}

std::shared_ptr<Record> NewRecord() {
  auto c = std::make_shared<Collection>();
  c->Name = "posts";
  return std::make_shared<Record>(c);
}

// The validation code of a failed result, or "" when it passed.
std::string CodeOf(const Result<>& r) {
  if (r) return "";
  const auto* e = validation::AsFieldError(r.error());
  return e ? e->code : "plain: " + r.error().Message();
}

TEST(RelationFieldTest, PrepareValueAndDriverValue) {
  struct Case {
    int64_t max_select;
    const char* raw;  // JSON
    const char* want;
  };
  // With a limit of 0 or 1 the last id wins, so ["a","b"] gives "b". A higher limit keeps a list
  // without blanks or repeats: ["a","b","a",""] gives ["a","b"]. Text that holds a JSON array is
  // read as that array, null becomes the empty form, and 5 becomes "5".
  const Case cases[] = {
      {1, R"(["a","b"])", R"("b")"},
      {0, R"(["a","b"])", R"("b")"},
      {1, R"("")", R"("")"},
      {1, "null", R"("")"},
      {1, R"("x")", R"("x")"},
      {1, R"("[\"x\",\"y\"]")", R"("y")"},
      {3, R"(["a","b","a",""])", R"(["a","b"])"},
      {3, R"("a")", R"(["a"])"},
      {3, R"("[\"x\",\"y\"]")", R"(["x","y"])"},
      {3, "null", "[]"},
      {3, "5", R"(["5"])"},
  };
  auto record = NewRecord();
  for (const auto& c : cases) {
    auto f = Relation(c.max_select);
    auto prepared = f->PrepareValue(*record, json::parse(c.raw));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(json::serialize(*prepared), c.want) << c.max_select << " " << c.raw;
    // The raw input goes in unprepared, so DriverValue has to normalise it by itself and reach the
    // same result as PrepareValue.
    record->SetRaw("tags", json::parse(c.raw));
    auto stored = f->DriverValue(*record);
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::serialize(*stored), c.want) << "driver " << c.max_select << " " << c.raw;
  }
}

TEST(RelationFieldTest, ColumnTypeFollowsMaxSelect) {
  App app = NewBaseApp({});
  // A limit of 0 behaves as 1. The defaults are the empty forms, '' for one id and '[]' for a
  // list, matching what DriverValue gives for null.
  EXPECT_EQ(Relation(0)->ColumnType(app), "TEXT DEFAULT '' NOT NULL");
  EXPECT_EQ(Relation(1)->ColumnType(app), "TEXT DEFAULT '' NOT NULL");
  EXPECT_EQ(Relation(2)->ColumnType(app), "JSON DEFAULT '[]' NOT NULL");
  EXPECT_FALSE(Relation(1)->IsMultiple());
  EXPECT_TRUE(Relation(2)->IsMultiple());
}

TEST(RelationFieldTest, Setters) {
  struct Step {
    const char* key;
    const char* arg;  // JSON
    const char* want;
  };
  // Each sequence starts from the given value and applies its steps in order.
  struct Case {
    int64_t max_select;
    const char* start;
    std::vector<Step> steps;
  };
  // "tags+" appends, "+tags" prepends and "tags-" removes, and the result is normalised. Appending
  // ["b","a"] to ["a"] gives ["a","b"], and removing an id that isn't there, such as "x", does
  // nothing. In single mode the last id of the joined list stays: "a" with "b" appended gives "b",
  // but "c" put before "b" still gives "b".
  const Case cases[] = {
      {5,
       R"(["a"])",
       {{"tags+", R"(["b","a"])", R"(["a","b"])"},
        {"+tags", R"("c")", R"(["c","a","b"])"},
        {"tags-", R"("a")", R"(["c","b"])"},
        {"tags-", R"(["x","c","b"])", "[]"},
        {"tags", R"("[\"q\",\"q\",\"r\"]")", R"(["q","r"])"}}},
      {1,
       R"("a")",
       {{"tags+", R"("b")", R"("b")"},
        {"+tags", R"("c")", R"("b")"},
        {"tags-", R"("b")", R"("")"},
        {"tags", R"(["x","y"])", R"("y")"}}},
  };
  for (const auto& c : cases) {
    auto f = Relation(c.max_select);
    auto record = NewRecord();
    record->SetRaw("tags", json::parse(c.start));
    // The record carries over from step to step, so a failed step also throws off the ones after
    // it.
    for (const auto& step : c.steps) {
      auto set = f->FindSetter(step.key);
      ASSERT_TRUE(set) << step.key;
      set(*record, json::parse(step.arg));
      EXPECT_EQ(json::serialize(record->GetRaw("tags")), step.want)
          << c.max_select << " " << step.key << " " << step.arg;
    }
  }
  auto f = Relation(2);
  EXPECT_FALSE(f->FindSetter("tags:autogenerate"));
  EXPECT_FALSE(f->FindSetter("other"));
  // Removal works as a suffix alone; a leading minus finds no setter although a leading plus does.
  EXPECT_FALSE(f->FindSetter("-tags"));
}

TEST(RelationFieldTest, ValidateIds) {
  struct Case {
    bool required;
    int64_t min_select, max_select;
    std::vector<std::string> ids;
    std::string code;
    std::string message;
  };
  // An empty list is judged by Required, so a minimum of 2 does not apply to it, while one id
  // against that minimum fails. A maximum of 0 counts as 1, which is why two ids give "no more
  // than 1".
  const Case cases[] = {
      {false, 2, 5, {}, "", ""},
      {true, 0, 0, {}, "validation_required", "cannot be blank"},
      {false, 2, 5, {"a"}, "validation_not_enough_values", "Select at least 2"},
      {false, 2, 5, {"a", "b"}, "", ""},
      {false, 0, 0, {"a", "b"}, "validation_too_many_values", "Select no more than 1"},
      {false, 0, 1, {"a"}, "", ""},
      {false, 0, 2, {"a", "b", "c"}, "validation_too_many_values", "Select no more than 2"},
  };
  for (const auto& c : cases) {
    auto f = Relation(c.max_select);
    f->Required = c.required;
    f->MinSelect = c.min_select;
    // Takes the bare ids without app or record, which lets the count rules be tested without a
    // lookup.
    auto r = f->ValidateIds(c.ids);
    EXPECT_EQ(CodeOf(r), c.code) << c.ids.size();
    // The rendered message shows that the parameter is there.
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(RelationFieldTest, EmptyValueNeedsNoRelatedCollection) {
  App app = NewBaseApp({});
  auto record = NewRecord();
  record->SetRaw("tags", json::array{});
  auto f = Relation(3);
  // The minimum of 2 isn't held against an empty value, and ValidateValue must return before it
  // needs the unset CollectionId.
  f->MinSelect = 2;
  EXPECT_TRUE(f->ValidateValue(nullptr, app, *record));
  f->Required = true;
  EXPECT_EQ(CodeOf(f->ValidateValue(nullptr, app, *record)), "validation_required");
}

// Settings whose checks do not reach the related collection (collectionId left empty, which is
// itself an error).
TEST(RelationFieldTest, SettingsRules) {
  struct Case {
    const char* name;
    int64_t min_select, max_select;
    std::map<std::string, std::string> want;  // key -> code
  };
  // With a minimum of 2, a maximum of 0 is reported as "required", while a set maximum below the
  // minimum, 2 against 3, gets the comparison code. Equal limits pass. The name "expand" is
  // refused for a relation.
  const Case cases[] = {
      {"tags", 0, 0, {{"collectionId", "validation_required"}}},
      {"tags",
       -1,
       0,
       {{"collectionId", "validation_required"},
        {"minSelect", "validation_min_greater_equal_than_required"}}},
      {"tags",
       2,
       0,
       {{"collectionId", "validation_required"}, {"maxSelect", "validation_required"}}},
      {"tags",
       3,
       2,
       {{"collectionId", "validation_required"},
        {"maxSelect", "validation_min_greater_equal_than_required"}}},
      {"tags", 2, 2, {{"collectionId", "validation_required"}}},
      {"expand",
       0,
       0,
       {{"collectionId", "validation_required"}, {"name", "validation_not_in_invalid"}}},
  };
  App app = NewBaseApp({});
  Collection collection;
  for (const auto& c : cases) {
    auto f = Relation(c.max_select);
    f->SetName(c.name);
    f->MinSelect = c.min_select;
    auto r = f->ValidateSettings(nullptr, app, collection);
    ASSERT_FALSE(r);
    const auto* errors = r.error().As<validation::Errors>();
    ASSERT_NE(errors, nullptr) << r.error().Message();
    std::map<std::string, std::string> got;
    for (const auto& [key, entry] : errors->entries)
      got[key] = std::get<validation::FieldError>(entry).code;
    // Comparing whole maps also catches an error that was not expected.
    EXPECT_EQ(got, c.want) << c.name << " " << c.min_select << " " << c.max_select;
  }
}

TEST(RelationFieldTest, SettingsJSON) {
  auto f = std::make_shared<RelationField>();
  ASSERT_TRUE(f->FromJSON(json::parse(R"({"id":"r1","name":"author","collectionId":"kdc_1",
      "cascadeDelete":true,"minSelect":1,"maxSelect":3,"required":true})")
                              .as_object()));
  EXPECT_EQ(json::serialize(f->ToJSON()),
            R"({"cascadeDelete":true,"collectionId":"kdc_1","hidden":false,"id":"r1",)"
            R"("maxSelect":3,"minSelect":1,"name":"author","presentable":false,"required":true,)"
            R"("system":false,"type":"relation"})");

  // Absent keys keep their values; a wrong kind names the key.
  ASSERT_TRUE(f->ReadSettings(json::parse(R"({"maxSelect":5})").as_object()));
  EXPECT_EQ(f->MaxSelect, 5);
  EXPECT_EQ(f->CollectionId, "kdc_1");
  auto bad = f->ReadSettings(json::parse(R"({"minSelect":"2"})").as_object());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("minSelect"), std::string::npos);

  // Looks the type up by its name, which works only if the relation field is registered.
  auto registered = NewField("relation");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Type(), "relation");
}

}  // namespace
}  // namespace kd::core
