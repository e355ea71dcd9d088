/*
 * Checks the url field: which values it accepts, how the lists of excepted and only domains
 * restrict the host, which settings it refuses, and its JSON form. Both tests use the fixture's
 * field, changing its settings between checks, and read results as error codes through the shared
 * helpers.
 */
#include "core/fields/field_url.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/fields/field_test_helpers.h"
#include "core/records/record.h"

namespace kd::core {
namespace {

using test::CodeOf;

// The test framework builds a new fixture for each test, so settings made in one do not reach the
// other.
class UrlFieldTest : public ::testing::Test {
 protected:
  UrlFieldTest() : app_(NewBaseApp({})) {
    field_.SetId("u1");
    field_.SetName("site");
  }

  // The key must equal the field's name, set in the constructor.
  Result<> Validate(boost::json::value value) {
    Record record(collection_);
    record.SetRaw("site", std::move(value));
    return field_.ValidateValue(Context::Background(), app_, record);
  }

  App app_;
  std::shared_ptr<Collection> collection_ = std::make_shared<Collection>();
  UrlField field_;
};

TEST_F(UrlFieldTest, ValueRules) {
  struct Case {
    std::string label;
    std::vector<std::string> except, only;
    bool required;
    boost::json::value value;
    std::string code;
  };
  const std::string denied = "validation_url_domain_not_allowed";
  // Hosts are compared after normalising: the port and the trailing dot are dropped, case is
  // ignored and "%61" is decoded to "a", so "sp%61m.com" is "spam.com". Text before "@" is user
  // info, which leaves "ok.com" as the host in that case.
  const std::vector<Case> cases = {
      {"empty", {}, {}, false, "", ""},
      {"empty required", {}, {}, true, "", "validation_required"},
      {"not a url", {}, {}, false, "example.com/path", "validation_invalid_url"},
      {"not a text", {}, {}, false, true, "validation_unsupported_value_type"},
      {"plain url", {}, {}, false, "https://example.com/a?b=1", ""},
      {"excepted host", {"spam.com"}, {}, false, "https://spam.com/x", denied},
      {"excepted host with a port", {"spam.com"}, {}, false, "https://spam.com:443/", denied},
      {"excepted host in other case with a dot",
       {"spam.com"},
       {},
       false,
       "http://SPAM.com./",
       denied},
      {"excepted host percent-encoded", {"spam.com"}, {}, false, "https://sp%61m.com/", denied},
      {"user info is not the host", {"spam.com"}, {}, false, "https://spam.com@ok.com/", ""},
      {"only host with a port", {}, {"example.com"}, false, "http://example.com:8080/a", ""},
      {"outside the only hosts", {}, {"example.com"}, false, "https://example.org", denied},
  };
  for (const auto& c : cases) {
    // The field is shared by the cases, so each one sets all three settings, even to empty.
    field_.SetExceptDomains(c.except);
    field_.SetOnlyDomains(c.only);
    field_.SetRequired(c.required);
    EXPECT_EQ(CodeOf(Validate(c.value)), c.code) << c.label;
  }
  field_.SetExceptDomains({"spam.com"});
  // The last case left an only list behind; it is cleared so that the except list decides.
  field_.SetOnlyDomains({});
  EXPECT_EQ(Validate("https://spam.com").error().Message(), "Url domain is not allowed");
  EXPECT_EQ(Validate("nope").error().Message(), "Must be a valid url");
}

TEST_F(UrlFieldTest, SettingsPrepareAndJSON) {
  field_.SetExceptDomains({"spam.com"});
  field_.SetOnlyDomains({"bad domain"});
  // The lists exclude each other, so both are reported, and the malformed domain is not mentioned
  // yet.
  EXPECT_EQ(
      test::SettingsCodes(field_.ValidateSettings(Context::Background(), app_, *collection_)),
      (test::Codes{{"exceptDomains", "validation_empty"}, {"onlyDomains", "validation_empty"}}));
  field_.SetExceptDomains({});
  // With one list left its items are checked; the key joins the setting and the item's index.
  EXPECT_EQ(test::SettingsCodes(field_.ValidateSettings(Context::Background(), app_, *collection_)),
            (test::Codes{{"onlyDomains.0", "validation_is_domain"}}));

  Record record(collection_);
  EXPECT_EQ(*field_.PrepareValue(record, 1.5), boost::json::value("1.5"));
  EXPECT_EQ(field_.ColumnType(app_), "TEXT DEFAULT '' NOT NULL");

  auto f = std::make_shared<UrlField>();
  f->SetName("site");
  f->SetExceptDomains({"a.com", "b.com"});
  f->SetRequired(true);
  FieldsList list;
  list.Add(f);
  const std::string text = list.String();
  // The id was generated on adding, from the type and the name. A list never set is written as
  // null, not as [].
  EXPECT_EQ(text, R"([{"exceptDomains":["a.com","b.com"],"hidden":false,"id":"url1766001124",)"
                  R"("name":"site","onlyDomains":null,"presentable":false,"required":true,)"
                  R"("system":false,"type":"url"}])");
  FieldsList decoded;
  ASSERT_TRUE(decoded.AddMarshaledJSON(text));
  EXPECT_EQ(decoded.String(), text);
}

}  // namespace
}  // namespace kd::core
