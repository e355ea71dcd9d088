// The password field: bcrypt hashing through the setter, the 72-byte limit, value and settings
// rules, and that the plain password never reaches anything a record shows or stores.
#include "core/fields/field_password.h"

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

// The lowest cost BcryptHash accepts, as 3 is refused below. bcrypt doubles its work with each
// step, so a higher value would slow the tests that hash many passwords.
constexpr int kFastCost = 4;

std::shared_ptr<PasswordField> Password() {
  auto f = std::make_shared<PasswordField>();
  f->SetId("pw1");
  f->SetName("password");
  f->Cost = kFastCost;
  return f;
}

std::shared_ptr<Record> NewRecord() {
  auto c = std::make_shared<Collection>();
  c->Name = "users";
  return std::make_shared<Record>(c);
}

// An error that is no field error comes back as "plain: " plus its message, so it shows up in a
// failed comparison and can't be taken for a pass, which is "".
std::string CodeOf(const Result<>& r) {
  if (r) return "";
  const auto* e = validation::AsFieldError(r.error());
  return e ? e->code : "plain: " + r.error().Message();
}

// Goes through the field's setter, which hashes the text, unlike SetRaw, which stores a value as
// it is. The ASSERT leaves just this helper, so the calling test runs on after a failure.
void Set(const PasswordField& f, Record& record, const json::value& raw) {
  auto set = f.FindSetter(f.GetName());
  ASSERT_TRUE(set);
  set(record, raw);
}

// Counts units, not bytes: "é" takes two bytes in UTF-8, so 37 of them make 74 bytes but 37
// characters.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(BcryptTest, HashAndCompare) {
  auto hash = BcryptHash("correct horse", kFastCost);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2b$04$")) << *hash;
  // Seven characters of "$2b$04$", 22 of salt and 31 of digest make 60.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(BcryptCompare(*hash, "correct horse"));
  EXPECT_FALSE(BcryptCompare(*hash, "correct horsE"));
  EXPECT_FALSE(BcryptCompare(*hash, ""));

  // A fresh salt every time.
  auto again = BcryptHash("correct horse", kFastCost);
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again);

  std::string tampered = *hash;
  // The choice makes sure that the last character really changes, even when it is already an 'a'.
  tampered.back() = tampered.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(BcryptCompare(tampered, "correct horse"));
  EXPECT_FALSE(BcryptCompare("", "correct horse"));
  // A stored value that is not a hash must not match, even when it equals the password; a plain
  // string comparison would accept this.
  EXPECT_FALSE(BcryptCompare("correct horse", "correct horse"));

  EXPECT_FALSE(BcryptHash("x", 3));
  EXPECT_FALSE(BcryptHash("x", 32));
}

// bcrypt itself would ignore everything after 72 bytes; nothing longer is hashed or accepted.
TEST(BcryptTest, NothingBeyondSeventyTwoBytes) {
  const std::string at_limit = Repeat("a", 72);
  auto hash = BcryptHash(at_limit, kFastCost);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(BcryptCompare(*hash, at_limit));
  // The first 72 bytes agree with the hashed ones, so bcrypt alone would call this a match;
  // BcryptCompare has to refuse the longer text.
  EXPECT_FALSE(BcryptCompare(*hash, at_limit + "b"));
  EXPECT_FALSE(BcryptHash(at_limit + "b", kFastCost));
  // crypt would stop at a NUL byte.
  EXPECT_FALSE(BcryptHash(std::string("ab\0cd", 5), kFastCost));
  auto ab = BcryptHash("ab", kFastCost);
  ASSERT_TRUE(ab);
  // The length 5 is passed because a std::string made from the bare literal would end at the NUL
  // and hold "ab", which does match.
  EXPECT_FALSE(BcryptCompare(*ab, std::string("ab\0cd", 5)));
}

TEST(PasswordFieldTest, SetterHashesWithTheFieldCost) {
  App app = NewBaseApp({});
  struct Case {
    int64_t cost;
    const char* prefix;
  };
  // Cost 0 stands for the default of 10, as the "$2b$10$" prefix shows.
  for (const auto& c : {Case{5, "$2b$05$"}, Case{0, "$2b$10$"}}) {
    auto f = Password();
    f->Cost = c.cost;
    auto record = NewRecord();
    Set(*f, *record, "s3cret-pass");
    auto hash = f->FindGetter("password:hash")(*record);
    ASSERT_TRUE(hash.is_string());
    EXPECT_TRUE(hash.get_string().starts_with(c.prefix)) << hash;
    EXPECT_TRUE(ValidatePassword(*record, "password", "s3cret-pass"));
    EXPECT_FALSE(ValidatePassword(*record, "password", "s3cret-pasS"));
    auto stored = f->DriverValue(*record);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, hash);
    EXPECT_TRUE(f->ValidateValue(nullptr, app, *record));
  }
}

TEST(PasswordFieldTest, ValidateValue) {
  struct Case {
    const char* name;
    std::function<void(PasswordField&)> settings;
    json::value input;  // set through the setter; a non-text value is stored raw instead
    bool raw = false;
    std::string code;
    std::string message = "";
  };
  // Max 0 means 71 characters, so 72 letters can be hashed but fail the rule. Byte length is a
  // separate limit: 37 two-byte characters are within 71 but make 74 bytes, over the 72 that can
  // be hashed. A pattern is searched for anywhere in the text, so "[0-9]" accepts "abc1". A raw
  // text is judged by its form: the one that starts with "$2b$04$" passes and "hello" does not.
  const std::vector<Case> cases = {
      {"not required, empty", [](PasswordField&) {}, "", false, ""},
      {"required, empty", [](PasswordField& f) { f.Required = true; }, "", false,
       "validation_required"},
      {"required, set", [](PasswordField& f) { f.Required = true; }, "abc", false, ""},
      {"min", [](PasswordField& f) { f.Min = 8; }, "1234567", false,
       "validation_min_text_constraint", "Must be at least 8 character(s)"},
      {"min met", [](PasswordField& f) { f.Min = 8; }, "12345678", false, ""},
      {"71 characters pass", [](PasswordField&) {}, json::value(Repeat("a", 71)), false, ""},
      {"72 characters exceed the default max", [](PasswordField&) {}, json::value(Repeat("a", 72)),
       false, "validation_max_text_constraint", "Must be less than 71 character(s)"},
      {"explicit max", [](PasswordField& f) { f.Max = 5; }, "123456", false,
       "validation_max_text_constraint", "Must be less than 5 character(s)"},
      {"characters, not bytes", [](PasswordField& f) { f.Min = 4; }, json::value(Repeat("é", 4)),
       false, ""},
      {"73 bytes", [](PasswordField&) {}, json::value(Repeat("a", 73)), false,
       "validation_password_too_long", "The password must be no more than 72 bytes long."},
      {"37 two-byte characters", [](PasswordField&) {}, json::value(Repeat("é", 37)), false,
       "validation_password_too_long"},
      {"NUL byte", [](PasswordField&) {}, json::value(std::string("ab\0cd", 5)), false,
       "validation_invalid_format"},
      {"pattern", [](PasswordField& f) { f.Pattern = "^[a-z]+$"; }, "abc1", false,
       "validation_invalid_format", "Invalid value format"},
      {"pattern met", [](PasswordField& f) { f.Pattern = "[0-9]"; }, "abc1", false, ""},
      {"number set as text", [](PasswordField&) {}, 12345, false, ""},
      {"raw hash", [](PasswordField&) {}, "$2b$04$abcdefghijklmnopqrstuu", true, ""},
      {"raw number", [](PasswordField&) {}, 5, true, "validation_unsupported_value_type"},
      {"raw plain text", [](PasswordField&) {}, "hello", true, "validation_unsupported_value_type"},
  };
  App app = NewBaseApp({});
  for (const auto& c : cases) {
    auto f = Password();
    c.settings(*f);
    auto record = NewRecord();
    if (c.raw) {
      record->SetRaw("password", c.input);
    } else {
      Set(*f, *record, c.input);
    }
    auto r = f->ValidateValue(nullptr, app, *record);
    EXPECT_EQ(CodeOf(r), c.code) << c.name;
    if (!r && !c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
  }
}

// A password that could not be hashed faithfully is never written: the storage value fails too,
// and a save does not forget that error.
TEST(PasswordFieldTest, RefusedPasswordIsNeverStored) {
  App app = NewBaseApp({});
  auto f = Password();
  auto record = NewRecord();
  // At 80 bytes the setter can't hash, so it leaves an empty Hash and keeps the error with the
  // record. DriverValue hands that error on, which stops an empty hash from being written as if
  // the password had been cleared.
  Set(*f, *record, json::value(Repeat("a", 80)));
  EXPECT_EQ(GetPasswordValue(*record, "password").Hash, "");
  auto stored = f->DriverValue(*record);
  ASSERT_FALSE(stored);
  EXPECT_EQ(validation::AsFieldError(stored.error())->code, "validation_password_too_long");
  EXPECT_FALSE(ValidatePassword(*record, "password", Repeat("a", 80)));
  // These 72 bytes are what bcrypt would have read of the 80, so a silently cut password would
  // match here.
  EXPECT_FALSE(ValidatePassword(*record, "password", Repeat("a", 72)));

  ASSERT_TRUE(
      f->Intercept(nullptr, app, *record, interceptor::kAfterUpdate, [] { return Result<>(); }));
  // The error outlives the save, unlike that of the too short password in StoredHashAndLifecycle,
  // which does have a usable hash.
  EXPECT_EQ(CodeOf(f->ValidateValue(nullptr, app, *record)), "validation_password_too_long");
}

TEST(PasswordFieldTest, PlainPasswordIsNeverKept) {
  // Holds no character that JSON escapes, such as a quote; otherwise the search in the serialized
  // text below would miss it.
  const std::string plain = "Tr0ub4dor&3-unique";
  auto f = Password();
  f->Min = 30;  // the rules fail, so the record carries their outcome too
  f->Pattern = "^x";
  auto record = NewRecord();
  Set(*f, *record, json::value(plain));

  auto contains_plain = [&plain](const json::value& v) {
    return json::serialize(v).find(plain) != std::string::npos;
  };
  json::object everything;
  everything["password"] = record->GetRaw("password");
  for (const auto& [key, value] : record->CustomData()) everything[key] = value;
  EXPECT_FALSE(contains_plain(everything));
  EXPECT_FALSE(contains_plain(f->ToJSON()));
  EXPECT_EQ(f->FindGetter("password")(*record), json::value(""));
  auto stored = f->DriverValue(*record);
  // Broken rules don't stop DriverValue: the 18 characters miss the minimum of 30, yet the hash
  // was made. Reporting the rules is left to ValidateValue.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(contains_plain(*stored));
  EXPECT_TRUE(ValidatePassword(*record, "password", plain));
}

TEST(PasswordFieldTest, StoredHashAndLifecycle) {
  App app = NewBaseApp({});
  auto f = Password();
  f->Min = 8;
  f->Required = true;
  auto record = NewRecord();

  // Read from a row: a hash only.
  auto hash = BcryptHash("from-the-table", kFastCost);
  ASSERT_TRUE(hash);
  // Follows the path of a loaded row: PrepareValue takes the hash and SetRaw stores the result
  // without hashing it again.
  auto prepared = f->PrepareValue(*record, json::value(*hash));
  ASSERT_TRUE(prepared);
  record->SetRaw("password", *prepared);
  EXPECT_EQ(f->FindGetter("password")(*record), json::value(""));
  EXPECT_EQ(f->FindGetter("password:hash")(*record), json::value(*hash));
  EXPECT_TRUE(ValidatePassword(*record, "password", "from-the-table"));
  // Min is 8 and Required is set, but with no plain text known there is no length to check, and
  // the hash alone counts as a value.
  EXPECT_TRUE(f->ValidateValue(nullptr, app, *record));
  EXPECT_FALSE(f->FindGetter("other"));
  EXPECT_FALSE(f->FindSetter("password+"));

  // Changed: a too short password fails validation until a save forgets the plain-text outcome.
  Set(*f, *record, "short");
  EXPECT_EQ(CodeOf(f->ValidateValue(nullptr, app, *record)), "validation_min_text_constraint");
  bool continued = false;
  // Shows that the validate step runs the wrapped action and keeps the outcome. Dropping it this
  // early would let "short", 5 characters against a minimum of 8, pass on a second check.
  ASSERT_TRUE(f->Intercept(nullptr, app, *record, interceptor::kValidate, [&] {
    continued = true;
    return Result<>();
  }));
  EXPECT_TRUE(continued);
  EXPECT_FALSE(f->ValidateValue(nullptr, app, *record));
  ASSERT_TRUE(
      f->Intercept(nullptr, app, *record, interceptor::kAfterCreate, [] { return Result<>(); }));
  // The save has gone through, so the outcome of the rules is gone and the hash remains, which
  // still matches "short".
  EXPECT_TRUE(f->ValidateValue(nullptr, app, *record));
  EXPECT_TRUE(ValidatePassword(*record, "password", "short"));

  // An interceptor failure of the action is passed on.
  auto failed = f->Intercept(nullptr, app, *record, interceptor::kAfterUpdate,
                             [] { return Result<>(Fail("boom")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "boom");

  // Setting an empty text clears the password.
  Set(*f, *record, "");
  // Empty text is not hashed: the hash becomes "", so Required sees a missing value and an empty
  // password can't match.
  EXPECT_EQ(f->FindGetter("password:hash")(*record), json::value(""));
  EXPECT_EQ(CodeOf(f->ValidateValue(nullptr, app, *record)), "validation_required");
  EXPECT_FALSE(ValidatePassword(*record, "password", ""));
}

TEST(PasswordFieldTest, SettingsRules) {
  struct Case {
    int64_t min, max, cost;
    const char* pattern;
    std::map<std::string, std::string> want;
  };
  // Columns are min, max, cost and pattern, and 0 leaves a number at its default. Min and max may
  // go up to 71, and a cost that is set must lie in 4 to 31. A max below min, as in 8 and 5, is
  // reported under "max".
  const Case cases[] = {
      {0, 0, 0, "", {}},
      {8, 71, 31, "^\\w+$", {}},
      {1, 1, 4, "", {}},
      {72, 0, 0, "", {{"min", "validation_max_less_equal_than_required"}}},
      {-1, 0, 0, "", {{"min", "validation_min_greater_equal_than_required"}}},
      {8, 5, 0, "", {{"max", "validation_min_greater_equal_than_required"}}},
      {0, 72, 0, "", {{"max", "validation_max_less_equal_than_required"}}},
      {0, 0, 3, "", {{"cost", "validation_min_greater_equal_than_required"}}},
      {0, 0, 32, "", {{"cost", "validation_max_less_equal_than_required"}}},
      {0, 0, 0, "(", {{"pattern", "validation_invalid_regex"}}},
  };
  App app = NewBaseApp({});
  Collection collection;
  for (const auto& c : cases) {
    auto f = Password();
    f->Min = c.min;
    f->Max = c.max;
    f->Cost = c.cost;
    f->Pattern = c.pattern;
    auto r = f->ValidateSettings(nullptr, app, collection);
    std::map<std::string, std::string> got;
    if (!r) {
      const auto* errors = r.error().As<validation::Errors>();
      ASSERT_NE(errors, nullptr) << r.error().Message();
      for (const auto& [key, entry] : errors->entries) {
        got[key] = std::get<validation::FieldError>(entry).code;
      }
    }
    EXPECT_EQ(got, c.want) << c.min << " " << c.max << " " << c.cost << " " << c.pattern;
  }
}

TEST(PasswordFieldTest, SettingsJSON) {
  App app = NewBaseApp({});
  auto f = NewField("password");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->FromJSON(json::parse(R"({"id":"p1","name":"password","hidden":true,
      "pattern":"^a","min":8,"max":20,"cost":12,"required":true})")
                              .as_object()));
  EXPECT_EQ(json::serialize(f->ToJSON()),
            R"({"cost":12,"hidden":true,"id":"p1","max":20,"min":8,"name":"password",)"
            R"("pattern":"^a","presentable":false,"required":true,"system":false,)"
            R"("type":"password"})");
  EXPECT_EQ(f->ColumnType(app), "TEXT DEFAULT '' NOT NULL");
  // The text "12" is not read as a number, and the message must name the key at fault.
  auto bad = f->ReadSettings(json::parse(R"({"cost":"12"})").as_object());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("cost"), std::string::npos);
}

}  // namespace
}  // namespace kd::core
