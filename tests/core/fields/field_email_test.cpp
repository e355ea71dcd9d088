/*
 * Tests the email field's conversion to text, its address and domain rules, and the settings that
 * hold the domain lists. A value must first be text, then a valid address, and then its domain is
 * compared with the except list or the only list. Settings validation allows just one of the two
 * lists to be filled. The fixture's field keeps its settings between calls, so the tables set both
 * lists for every row.
 */
#include "core/fields/field_email.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/fields/field_test_helpers.h"
#include "core/records/record.h"

namespace kd::core {
namespace {

using test::CodeOf;
using test::SettingsCodes;

// The field's name "email" must equal the key used in Validate, or the value under test would not
// be found.
class EmailFieldTest : public ::testing::Test {
 protected:
  EmailFieldTest() : app_(NewBaseApp({})) {
    field_.SetId("e1");
    field_.SetName("email");
  }

  // Puts the value on a new record without going through PrepareValue, so a number such as 12
  // reaches the validator as a number and is refused for its type.
  Result<> Validate(boost::json::value value) {
    Record record(collection_);
    record.SetRaw("email", std::move(value));
    return field_.ValidateValue(Context::Background(), app_, record);
  }

  App app_;
  std::shared_ptr<Collection> collection_ = std::make_shared<Collection>();
  EmailField field_;
};

// Preparing does not judge the format: 5 becomes the text "5", which is no address, and null
// becomes empty text. Refusing such values is left to ValidateValue.
TEST_F(EmailFieldTest, PrepareValueConvertsToText) {
  Record record(collection_);
  EXPECT_EQ(*field_.PrepareValue(record, "a@b.c"), boost::json::value("a@b.c"));
  EXPECT_EQ(*field_.PrepareValue(record, 5), boost::json::value("5"));
  EXPECT_EQ(*field_.PrepareValue(record, nullptr), boost::json::value(""));
}

TEST_F(EmailFieldTest, ValueRules) {
  struct Case {
    std::string label;
    std::vector<std::string> except, only;
    bool required;
    boost::json::value value;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, false, "", ""},
      {"empty required", {}, {}, true, "", "validation_required"},
      {"not an address", {}, {}, false, "john.example.com", "validation_is_email"},
      {"not a text", {}, {}, false, 12, "validation_unsupported_value_type"},
      {"plain address", {}, {}, false, "john@example.com", ""},
      {"excepted domain",
       {"spam.com"},
       {},
       false,
       "x@spam.com",
       "validation_email_domain_not_allowed"},
      {"excepted domain in other case",
       {"spam.com"},
       {},
       false,
       "x@SPAM.com",
       "validation_email_domain_not_allowed"},
      {"excepted with a trailing dot in the list",
       {"Spam.com."},
       {},
       false,
       "x@spam.com",
       "validation_email_domain_not_allowed"},
      {"subdomain is another domain", {"spam.com"}, {}, false, "x@mail.spam.com", ""},
      {"only domain", {}, {"example.com"}, false, "x@Example.COM", ""},
      {"outside the only domains",
       {},
       {"example.com"},
       false,
       "x@other.com",
       "validation_email_domain_not_allowed"},
  };
  for (const auto& c : cases) {
    field_.SetExceptDomains(c.except);
    field_.SetOnlyDomains(c.only);
    field_.SetRequired(c.required);
    EXPECT_EQ(CodeOf(Validate(c.value)), c.code) << c.label;
  }
  field_.SetExceptDomains({"spam.com"});
  EXPECT_EQ(Validate("x@spam.com").error().Message(), "Email domain is not allowed");
  EXPECT_EQ(Validate("x").error().Message(), "must be a valid email address");
}

TEST_F(EmailFieldTest, SettingsRules) {
  struct Case {
    std::string label;
    std::vector<std::string> except, only;
    test::Codes codes;
  };
  // Filling both lists puts an error on each of them. A bad entry is reported by its zero-based
  // position: with a valid entry at 0, the next two fail as onlyDomains.1 and onlyDomains.2. A
  // trailing dot is accepted, while a port or a single label such as "x" is not.
  const std::vector<Case> cases = {
      {"no lists", {}, {}, {}},
      {"valid lists", {"spam.com", "Bad.Org."}, {}, {}},
      {"both lists",
       {"spam.com"},
       {"example.com"},
       {{"exceptDomains", "validation_empty"}, {"onlyDomains", "validation_empty"}}},
      {"invalid domains by position",
       {},
       {"example.com", "not a domain", "x"},
       {{"onlyDomains.1", "validation_is_domain"}, {"onlyDomains.2", "validation_is_domain"}}},
      {"port is not part of a domain",
       {"spam.com:25"},
       {},
       {{"exceptDomains.0", "validation_is_domain"}}},
  };
  for (const auto& c : cases) {
    field_.SetExceptDomains(c.except);
    field_.SetOnlyDomains(c.only);
    EXPECT_EQ(SettingsCodes(field_.ValidateSettings(Context::Background(), app_, *collection_)),
              c.codes)
        << c.label;
  }
}

TEST_F(EmailFieldTest, ColumnTypeAndJSON) {
  EXPECT_EQ(field_.ColumnType(app_), "TEXT DEFAULT '' NOT NULL");
  // A new field is used because the fixture's has the id "e1", and the text below expects a
  // generated id.
  auto f = std::make_shared<EmailField>();
  f->SetName("email");
  f->SetOnlyDomains({"example.com"});
  FieldsList list;
  list.Add(f);
  const std::string text = list.String();
  // A list that was never set is written as null, not as an empty array, and must still be null
  // after decoding for the texts to match.
  EXPECT_EQ(text, R"([{"exceptDomains":null,"hidden":false,"id":"email3885137012","name":"email",)"
                  R"("onlyDomains":["example.com"],"presentable":false,"required":false,)"
                  R"("system":false,"type":"email"}])");
  FieldsList decoded;
  ASSERT_TRUE(decoded.AddMarshaledJSON(text));
  EXPECT_EQ(decoded.String(), text);
  // List entries must be text; a number makes the whole read fail.
  EXPECT_FALSE(f->FromJSON(boost::json::parse(R"({"onlyDomains":[1]})").as_object()));
}

}  // namespace
}  // namespace kd::core
