/*
 * Checks the text field from raw value to stored column: conversion, validation of values and of
 * the field's own settings, setters, value generation, column type and JSON form. Results are
 * reduced to error codes by the shared helpers, where an empty code or an empty map means success.
 * Rules with many variants run as tables of labelled cases. TextFieldTest needs no table of its
 * own, while TextPrimaryKeyTest creates one, because a new primary key value may be looked up
 * among the stored rows.
 */
#include "core/fields/field_text.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/collections/collection.h"
#include "core/fields/field_test_helpers.h"
#include "core/records/record.h"
#include "support/db_fixture.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

using test::CodeOf;
using test::SettingsCodes;

// The id is fixed, so a test that puts two of these fields in one collection must give the second
// another id.
std::shared_ptr<TextField> NewText(std::string name = "title") {
  auto f = std::make_shared<TextField>();
  f->SetId("t1");
  f->SetName(std::move(name));
  return f;
}

// The collection is created by its member initialiser, which runs before the constructor body, so
// naming it there is valid.
class TextFieldTest : public ::testing::Test {
 protected:
  TextFieldTest() : app_(NewBaseApp({})) { collection_->Name = "posts"; }

  // Keeps the JSON kind it is given: a number stays a number, which lets a test reach the check
  // for values that are not text.
  std::shared_ptr<Record> NewRecord(boost::json::value value) {
    auto r = std::make_shared<Record>(collection_);
    r->SetRaw("title", std::move(value));
    return r;
  }

  // The field must be named "title", the key under which NewRecord stores the value.
  Result<> Validate(const TextField& f, boost::json::value value) {
    return f.ValidateValue(Context::Background(), app_, *NewRecord(std::move(value)));
  }

  App app_;
  std::shared_ptr<Collection> collection_ = std::make_shared<Collection>();
};

TEST_F(TextFieldTest, PrepareValueConvertsToText) {
  TextField f;
  Record record(collection_);
  // Null becomes the empty text rather than an error, which agrees with the column's NOT NULL and
  // '' default.
  const std::vector<std::pair<boost::json::value, std::string>> cases = {
      {"abc", "abc"}, {12, "12"}, {1.5, "1.5"}, {true, "true"}, {nullptr, ""}};
  for (const auto& [raw, want] : cases) {
    auto got = f.PrepareValue(record, raw);
    ASSERT_TRUE(got);
    // Comparing JSON values also checks the kind: for the input 12, the text "12" matches and the
    // number 12 would not.
    EXPECT_EQ(*got, boost::json::value(want)) << boost::json::serialize(raw);
  }
}

TEST_F(TextFieldTest, PlainValueRules) {
  struct Case {
    std::string label;
    // Zero means unset: a min of 0 sets no lower limit, and a max of 0 stands for the default of
    // 5000.
    int64_t min = 0, max = 0;
    std::string pattern;
    bool required = false;
    boost::json::value value;
    std::string code;
    // Left empty when only the code matters; the message is then not compared.
    std::string message = "";
  };
  // The characters take 2, 3 and 4 bytes. With min and max both 3 the value passes only if
  // characters are counted, as 9 bytes would exceed the max.
  const boost::json::string three_chars =
      "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";  // é 日 😀: 9 bytes
  // An empty value is judged by the required rule alone: it passes with a min of 5 and the pattern
  // "^x$". Patterns match anywhere in the value, so "b" accepts "abc", and a rule for the whole
  // value needs its own anchors.
  const std::vector<Case> cases = {
      {"default max accepts 5000", 0, 0, "", false, boost::json::string(5000, 'a'), ""},
      {"default max refuses 5001", 0, 0, "", false, boost::json::string(5001, 'a'),
       "validation_max_text_constraint", "Must be no more than 5000 character(s)"},
      {"multi-byte counted as characters", 3, 3, "", false, three_chars, ""},
      {"multi-byte below min", 4, 0, "", false, three_chars, "validation_min_text_constraint",
       "Must be at least 4 character(s)"},
      {"invalid bytes count one each", 0, 0, "", false, boost::json::string(5001, '\x80'),
       "validation_max_text_constraint"},
      {"explicit max", 0, 2, "", false, "abc", "validation_max_text_constraint",
       "Must be no more than 2 character(s)"},
      {"empty skips length and pattern", 5, 0, "^x$", false, "", ""},
      {"required empty", 0, 0, "", true, "", "validation_required", "cannot be blank"},
      {"pattern is searched, not anchored", 0, 0, "b", false, "abc", ""},
      {"pattern mismatch", 0, 0, "^\\d+$", false, "12a", "validation_invalid_format",
       "Invalid value format"},
      {"invalid pattern matches nothing", 0, 0, "(", false, "abc", "validation_invalid_format"},
      {"not a text", 0, 0, "", false, 12, "validation_unsupported_value_type"},
  };
  for (const auto& c : cases) {
    // A new field for each case keeps settings from carrying over.
    TextField f;
    f.SetName("title");
    f.SetMin(c.min);
    f.SetMax(c.max);
    f.SetPattern(c.pattern);
    f.SetRequired(c.required);
    auto r = Validate(f, c.value);
    EXPECT_EQ(CodeOf(r), c.code) << c.label;
    // The error is read only after a failure; a case that passes unexpectedly is already reported
    // by the code check above.
    if (!c.message.empty() && !r) {
      EXPECT_EQ(r.error().Message(), c.message) << c.label;
    }
  }
}

TEST_F(TextFieldTest, LengthErrorsCarryTheirLimit) {
  TextField f;
  f.SetName("title");
  f.SetMin(2);
  auto r = f.ValidatePlainValue("a");
  ASSERT_FALSE(r);
  // Limits are carried as text, not as numbers.
  EXPECT_EQ(validation::AsFieldError(r.error())->params.at("min"), "2");
  r = f.ValidatePlainValue(std::string(5001, 'a'));
  ASSERT_FALSE(r);
  // The max was left at 0, so the error carries the default that was applied, not the stored
  // setting.
  EXPECT_EQ(validation::AsFieldError(r.error())->params.at("max"), "5000");
}

TEST_F(TextFieldTest, SettingsRules) {
  struct Case {
    std::string label;
    // Applied to a field from NewText, so an edit lists only what differs from a plain field named
    // "title".
    std::function<void(TextField&)> edit;
    test::Codes codes;
  };
  // The smallest set of settings with which a primary key is accepted.
  auto pk = [](TextField& f) {
    f.SetName("id");
    f.SetPrimaryKey(true);
    f.SetRequired(true);
    f.SetPattern("^\\w+$");
  };
  const std::vector<Case> cases = {
      {"plain field", [](TextField&) {}, {}},
      {"valid primary key", pk, {}},
      {"primary key rules",
       [](TextField& f) {
         // The name is still "title" and neither required nor a pattern is set, so four keys fail
         // together: errors are collected, not cut off at the first.
         f.SetPrimaryKey(true);
         f.SetHidden(true);
       },
       {{"name", "validation_in_invalid"},
        {"hidden", "validation_empty"},
        {"required", "validation_required"},
        {"pattern", "validation_required"}}},
      {"negative min",
       [](TextField& f) { f.SetMin(-1); },
       {{"min", "validation_min_greater_equal_than_required"}}},
      {"max below min",
       [](TextField& f) {
         // With both limits set, the conflict is reported on max, not on min.
         f.SetMin(5);
         f.SetMax(3);
       },
       {{"max", "validation_min_greater_equal_than_required"}}},
      {"max 0 is the default, whatever min", [](TextField& f) { f.SetMin(5); }, {}},
      {"max beyond safe integers",
       [](TextField& f) { f.SetMax(TextField::kMaxSafeInt + 1); },
       {{"max", "validation_max_less_equal_than_required"}}},
      {"invalid pattern",
       [](TextField& f) { f.SetPattern("(a"); },
       {{"pattern", "validation_invalid_regex"}}},
      {"invalid autogenerate pattern",
       [](TextField& f) { f.SetAutogeneratePattern("[a"); },
       {{"autogeneratePattern", "validation_invalid_regex"}}},
      {"autogenerate pattern the generator refuses",
       [](TextField& f) { f.SetAutogeneratePattern("^[a-z]+$"); },
       {{"autogeneratePattern", "validation_invalid_autogenerate_pattern"}}},
      {"autogenerate pattern giving too long values",
       [](TextField& f) {
         // The pattern yields three letters, one more than max allows, so a pattern the generator
         // accepts is still refused for the values it gives.
         f.SetMax(2);
         f.SetAutogeneratePattern("[a-z]{3}");
       },
       {{"autogeneratePattern", "validation_invalid_autogenerate_pattern_value"}}},
      {"reserved name",
       [](TextField& f) { f.SetName("expand"); },
       {{"name", "validation_not_in_invalid"}}},
  };
  for (const auto& c : cases) {
    auto f = NewText();
    c.edit(*f);
    // A separate collection for each case, so that the field under test is the only one in it.
    Collection collection;
    collection.Fields.Add(f);
    // The whole map is compared, so an extra error fails the case just as a missing one does.
    EXPECT_EQ(SettingsCodes(f->ValidateSettings(Context::Background(), app_, collection)), c.codes)
        << c.label;
  }
}

TEST_F(TextFieldTest, SettingsMessages) {
  auto f = NewText();
  f->SetPrimaryKey(true);
  f->SetMax(2);
  f->SetAutogeneratePattern("[a-z]{3}");
  Collection collection;
  collection.Fields.Add(f);
  auto r = f->ValidateSettings(Context::Background(), app_, collection);
  EXPECT_EQ(test::SettingsMessage(r, "name"), "The primary key must be named \"id\".");
  const std::string autogen = test::SettingsMessage(r, "autogeneratePattern");
  // The message goes on with a generated example, which can differ between runs, so only its fixed
  // start is compared.
  EXPECT_TRUE(autogen.starts_with(
      "The provided autogenerate pattern could produce invalid field values, ex.: \""))
      << autogen;
}

TEST_F(TextFieldTest, CompositePrimaryKeyRefused) {
  Collection collection;
  auto first = NewText("id");
  auto second = NewText("id");
  // With the id "t1" the second field would replace the first in the list, leaving a single
  // primary key and nothing to refuse.
  second->SetId("t2");
  for (const auto& f : {first, second}) {
    // The other primary key settings are valid, so the composite error is the only one expected.
    f->SetPrimaryKey(true);
    f->SetRequired(true);
    f->SetPattern("^\\w+$");
    collection.Fields.Add(f);
  }
  auto r = first->ValidateSettings(Context::Background(), app_, collection);
  EXPECT_EQ(SettingsCodes(r), (test::Codes{{"primaryKey", "validation_unsupported_composite_pk"}}));
  EXPECT_EQ(test::SettingsMessage(r, "primaryKey"),
            "Composite PKs are not supported and the collection must have only 1 PK.");
}

TEST_F(TextFieldTest, Setters) {
  auto f = NewText();
  Record record(collection_);

  // The lookup gives a callable for a key the field handles and an empty one otherwise, so it must
  // be tested before it is called.
  auto set = f->FindSetter("title");
  ASSERT_TRUE(set);
  set(record, 42);
  EXPECT_EQ(record.GetRaw("title"), boost::json::value("42"));

  auto autogenerate = f->FindSetter("title:autogenerate");
  ASSERT_TRUE(autogenerate);
  autogenerate(record, "ab");
  EXPECT_EQ(record.GetRaw("title"), boost::json::value("ab"));  // no pattern: the text alone

  // The given text is kept as a prefix and the generated part follows: "ab" and four digits make 6
  // characters. The setter is looked up again, so the test does not rely on an earlier one seeing
  // the new pattern.
  f->SetAutogeneratePattern("[0-9]{4}");
  f->FindSetter("title:autogenerate")(record, "ab");
  const std::string value(record.GetRaw("title").get_string());
  EXPECT_EQ(value.size(), 6u);
  // The search starts at position 2, past the prefix, and finds nothing when the rest is digits
  // only.
  EXPECT_TRUE(value.starts_with("ab") &&
              value.find_first_not_of("0123456789", 2) == std::string::npos)
      << value;

  // Near misses of the two accepted keys: a modifier sign, a cut name or an unknown suffix must
  // not match.
  for (const char* key : {"other", "title+", "+title", "titl", "title:other"}) {
    EXPECT_FALSE(f->FindSetter(key)) << key;
  }
}

TEST_F(TextFieldTest, InterceptorGeneratesEmptyValuesOfNewRecords) {
  auto f = NewText();
  f->SetAutogeneratePattern("[a-z]{5}");
  // Counts the runs of the wrapped step, to show that interception passes control on even when it
  // generates nothing.
  int calls = 0;
  auto action = [&calls]() -> Result<> {
    ++calls;
    return {};
  };
  auto run = [&](Record& record, std::string_view name) {
    return f->Intercept(Context::Background(), app_, record, name, action);
  };

  for (const char* name : {interceptor::kValidate, interceptor::kCreate}) {
    auto record = NewRecord("");
    ASSERT_TRUE(run(*record, name));
    EXPECT_EQ(record->GetRaw("title").get_string().size(), 5u) << name;
  }
  // A field that was never set counts as empty, like one holding "".
  auto unset = std::make_shared<Record>(collection_);
  ASSERT_TRUE(run(*unset, interceptor::kValidate));
  EXPECT_EQ(unset->GetRaw("title").get_string().size(), 5u);

  auto given = NewRecord("mine");
  ASSERT_TRUE(run(*given, interceptor::kCreate));
  EXPECT_EQ(given->GetRaw("title"), boost::json::value("mine"));

  // The record is new and its value empty, yet the update step generates nothing: the step's name
  // decides too.
  auto on_update = NewRecord("");
  ASSERT_TRUE(run(*on_update, interceptor::kUpdate));
  EXPECT_EQ(on_update->GetRaw("title"), boost::json::value(""));

  // The same step that fills a new record leaves a stored one alone, so a value emptied later
  // stays empty.
  auto stored = NewRecord("");
  stored->Id = "abc";
  stored->MarkAsNotNew();
  ASSERT_TRUE(run(*stored, interceptor::kValidate));
  EXPECT_EQ(stored->GetRaw("title"), boost::json::value(""));
  // Two runs in the loop, then one each for the unset, given, updated and stored records.
  EXPECT_EQ(calls, 6);

  // The setter does not validate the pattern, so the refusal appears only when a value is
  // generated.
  f->SetAutogeneratePattern("^a");
  auto failing = NewRecord("");
  auto r = run(*failing, interceptor::kCreate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to autogenerate \"title\" value: unsupported pattern operator 9");
  EXPECT_EQ(calls, 6);  // the step does not run after a failure
}

TEST_F(TextFieldTest, ColumnType) {
  TextField f;
  EXPECT_EQ(f.ColumnType(app_), "TEXT DEFAULT '' NOT NULL");
  // The default builds an id in the database when none is given: "r" and 7 random bytes as 14 hex
  // digits, 15 characters in all.
  f.SetPrimaryKey(true);
  EXPECT_EQ(f.ColumnType(app_),
            "TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL");
}

TEST_F(TextFieldTest, SettingsJSONRoundTrip) {
  auto f = NewText("id");
  f->SetMin(1);
  f->SetMax(15);
  f->SetPattern("^[a-z0-9]+$");
  f->SetAutogeneratePattern("[a-z0-9]{15}");
  f->SetRequired(true);
  f->SetPrimaryKey(true);
  f->SetSystem(true);
  FieldsList list;
  list.Add(f);
  // The text is compared exactly, so the alphabetical order of the keys is part of what is
  // checked.
  const std::string text = list.String();
  EXPECT_EQ(text, R"([{"autogeneratePattern":"[a-z0-9]{15}","hidden":false,"id":"t1","max":15,)"
                  R"("min":1,"name":"id","pattern":"^[a-z0-9]+$","presentable":false,)"
                  R"("primaryKey":true,"required":true,"system":true,"type":"text"}])");

  FieldsList decoded;
  ASSERT_TRUE(decoded.AddMarshaledJSON(text));
  auto copy = std::dynamic_pointer_cast<TextField>(decoded.GetByName("id"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(decoded.String(), text);
  // The decoded pattern is live, not only stored.
  EXPECT_EQ(CodeOf(copy->ValidatePlainValue("ABC")), "validation_invalid_format");

  // A number given as text is refused, not converted, and the error names the key.
  TextField wrong;
  auto r = wrong.FromJSON(boost::json::parse(R"({"max":"15"})").as_object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("\"max\""), std::string::npos) << r.error().Message();
}

// Primary key values against a real table.
class TextPrimaryKeyTest : public test::AppFixture {
 protected:
  // The base SetUp must come first, since the table is created through the app. The row 'abc' is
  // the taken id that the tests below collide with.
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(app_->NonconcurrentDB()->Exec(
        "CREATE TABLE posts (id TEXT PRIMARY KEY NOT NULL); INSERT INTO posts (id) VALUES "
        "('abc')"));
    collection_->Name = "posts";
    field_.SetName("id");
    field_.SetPrimaryKey(true);
    field_.SetRequired(true);
    field_.SetPattern("^\\w+$");
  }

  // An empty saved_as makes a new record, otherwise a stored one whose id was saved_as.
  Result<> Validate(const std::string& id, const std::string& saved_as = "") {
    Record record(collection_);
    // The order matters: the saved id goes in before the record is marked as stored and the id
    // under test after it, so that the two can differ.
    if (!saved_as.empty()) {
      record.SetRaw("id", boost::json::string(saved_as));
      record.MarkAsNotNew();
    }
    record.SetRaw("id", boost::json::string(id));
    return field_.ValidateValue(Context::Background(), *app_, record);
  }

  std::shared_ptr<Collection> collection_ = std::make_shared<Collection>();
  TextField field_;
};

TEST_F(TextPrimaryKeyTest, NewIds) {
  EXPECT_EQ(CodeOf(Validate("xyz")), "");
  EXPECT_EQ(CodeOf(Validate("abc")), "validation_pk_invalid");
  EXPECT_EQ(CodeOf(Validate("ABC")), "validation_pk_invalid");  // case-insensitive
  EXPECT_EQ(CodeOf(Validate("")), "validation_required");

  // "a/b" does not match "^\w+$" either, so this code also shows that forbidden characters are
  // checked before the pattern.
  for (std::string forbidden : {"/", "\\"}) {
    auto r = Validate("a" + forbidden + "b");
    ASSERT_EQ(CodeOf(r), "validation_pk_forbidden");
    EXPECT_EQ(r.error().Message(), "The record primary key contains forbidden characters.");
    EXPECT_EQ(validation::AsFieldError(r.error())->params.at("forbidden"), forbidden);
  }

  auto r = Validate("abc");
  EXPECT_EQ(r.error().Message(), "The record primary key is invalid or already exists.");
}

TEST_F(TextPrimaryKeyTest, LowercasePatternSkipsTheLookup) {
  // This pattern admits no capitals, so ids differing only in case cannot arise. The taken "abc"
  // passes here, and the table's PRIMARY KEY is left to refuse it.
  field_.SetPattern("^[a-z0-9]+$");
  EXPECT_EQ(CodeOf(Validate("abc")), "");
  EXPECT_EQ(CodeOf(Validate("ABC")), "validation_invalid_format");
}

TEST_F(TextPrimaryKeyTest, LookupFailuresRefuseTheId) {
  // The id "xyz" is accepted when the table exists. Here the query fails, and the failure is
  // reported as an invalid id instead of letting the value through.
  collection_->Name = "missing";
  EXPECT_EQ(CodeOf(Validate("xyz")), "validation_pk_invalid");
  collection_->Name = "posts` WHERE 1; --";
  EXPECT_EQ(CodeOf(Validate("xyz")), "validation_pk_invalid");
}

TEST_F(TextPrimaryKeyTest, StoredIds) {
  // "abc" has 3 characters, below this min, yet passes when unchanged. "abd" is just as short but
  // gets the change error, so that check comes before the length.
  field_.SetMin(10);  // unchanged ids are not checked again
  EXPECT_EQ(CodeOf(Validate("abc", "abc")), "");
  auto r = Validate("abd", "abc");
  ASSERT_EQ(CodeOf(r), "validation_pk_change");
  EXPECT_EQ(r.error().Message(), "The record primary key cannot be changed.");
}

}  // namespace
}  // namespace kd::core
