#include "core/fields/field_autodate.h"

#include "support/field_checks.h"
#include "tools/types/datetime.h"

namespace kd::core {
namespace {

using types::DateTime;

constexpr char kLast[] = "@kdInternal_last_autodate_updated";
constexpr char kOld[] = "2020-01-01 00:00:00.000Z";
constexpr char kMid[] = "2021-06-01 00:00:00.000Z";
constexpr char kMine[] = "2022-02-02 00:00:00.000Z";

class AutodateFieldTest : public test::FieldTest {
 protected:
  AutodateFieldTest() {
    field_.SetId("autodate1");
    field_.SetName("updated");
  }
  // A record loaded with the given stored value of the field.
  std::shared_ptr<Record> StoredRecord(const char* updated) {
    auto c = std::make_shared<Collection>();
    c->Name = "posts";
    c->Fields.Add(std::make_shared<AutodateField>(field_));
    auto record = std::make_shared<Record>(c);
    record->SetRaw("id", "r1");
    record->SetRaw("updated", updated);
    EXPECT_TRUE(record->PostScan());
    return record;
  }

  AutodateField field_;
};

TEST_F(AutodateFieldTest, SettingsNeedOnCreateOrOnUpdate) {
  struct Case {
    bool on_create, on_update;
    std::map<std::string, std::string> want;
  } cases[] = {
      {true, false, {}},
      {false, true, {}},
      {true, true, {}},
      {false, false, {{"onCreate", "validation_required"}, {"onUpdate", "validation_required"}}},
  };
  for (const auto& c : cases) {
    field_.OnCreate = c.on_create;
    field_.OnUpdate = c.on_update;
    auto r = field_.ValidateSettings(ctx_, app_, Collection{});
    EXPECT_EQ(test::SettingsErrors(r), c.want) << c.on_create << c.on_update;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(),
                "onCreate: either onCreate or onUpdate must be enabled; "
                "onUpdate: either onCreate or onUpdate must be enabled.");
    }
  }
}

TEST_F(AutodateFieldTest, ValueIsTheSystemsOnly) {
  EXPECT_EQ(field_.ColumnType(app_), "TEXT DEFAULT '' NOT NULL");
  auto record = NewRecord();
  EXPECT_EQ(*field_.PrepareValue(*record, "2024-01-02T03:04:05Z"), "2024-01-02 03:04:05.000Z");
  EXPECT_EQ(*field_.PrepareValue(*record, "junk"), "");

  // Whatever the record holds passes, and the plain setter changes nothing.
  record->SetRaw("updated", 42);
  EXPECT_TRUE(field_.ValidateValue(ctx_, app_, *record));
  auto setter = field_.FindSetter("updated");
  ASSERT_TRUE(setter);
  setter(*record, kMine);
  EXPECT_EQ(record->GetRaw("updated"), 42);
  EXPECT_FALSE(field_.FindSetter("updated+"));
  EXPECT_FALSE(field_.FindSetter("created"));
}

TEST_F(AutodateFieldTest, InterceptStampsUnlessTheCallerSetAValue) {
  struct Case {
    std::string label;
    bool on_create, on_update;
    std::string action;
    const char* original;  // the value as last loaded or saved (null: a new record)
    const char* internal;  // the internal entry left by an earlier save
    const char* current;   // the value in this save
    bool stamped;          // otherwise the current value stays
  } cases[] = {
      {"create, no value", true, false, "createExecute", nullptr, nullptr, nullptr, true},
      {"create, caller's value", true, false, "createExecute", nullptr, nullptr, kMine, false},
      {"create without onCreate", false, true, "createExecute", nullptr, nullptr, nullptr, false},
      {"update, unchanged", false, true, "updateExecute", kOld, nullptr, kOld, true},
      {"update, caller's value", false, true, "updateExecute", kOld, nullptr, kMine, false},
      {"update without onUpdate", true, false, "updateExecute", kOld, nullptr, kOld, false},
      // A save that failed after stamping left kMid in both places: that is no caller's value.
      {"update after a failed save", false, true, "updateExecute", kOld, kMid, kMid, true},
      // Once a stamp is remembered, the loaded value counts as a value of the caller's.
      {"update back to the loaded value", false, true, "updateExecute", kOld, kMid, kOld, false},
      {"other action", true, true, "update", kOld, nullptr, kOld, false},
      {"validate", true, true, "validate", nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    field_.OnCreate = c.on_create;
    field_.OnUpdate = c.on_update;
    auto record = c.original != nullptr ? StoredRecord(c.original) : NewRecord();
    if (c.internal != nullptr) record->SetRaw(kLast, c.internal);
    if (c.current != nullptr) record->SetRaw("updated", c.current);
    const boost::json::value before_value = record->GetRaw("updated");

    const DateTime before = DateTime::ParseDateTime(types::NowDateTime().String());
    int calls = 0;
    boost::json::value seen;
    auto r = field_.Intercept(ctx_, app_, *record, c.action, [&]() -> Result<> {
      ++calls;
      seen = record->GetRaw("updated");
      return {};
    });
    const DateTime after = types::NowDateTime();

    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 1);
    // The action runs with the final value in place.
    EXPECT_EQ(seen, record->GetRaw("updated"));
    if (c.stamped) {
      DateTime stamp = DateTime::Scan(record->GetRaw("updated"));
      EXPECT_FALSE(stamp.Before(before)) << stamp;
      EXPECT_FALSE(stamp.After(after)) << stamp;
      EXPECT_EQ(record->GetRaw(kLast), record->GetRaw("updated"));
    } else {
      EXPECT_EQ(record->GetRaw("updated"), before_value);
    }
  }
}

TEST_F(AutodateFieldTest, FailedActionIsReturnedAndTheStampRemembered) {
  field_.OnUpdate = true;
  auto record = StoredRecord(kOld);

  auto r = field_.Intercept(ctx_, app_, *record, "updateExecute",
                            []() -> Result<> { return Fail("disk full"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  // The stamp of the failed attempt is remembered, so a retry of the same save stamps again
  // instead of taking it for the caller's value.
  ASSERT_NE(record->GetRaw("updated"), kOld);
  EXPECT_EQ(record->GetRaw(kLast), record->GetRaw("updated"));
}

TEST_F(AutodateFieldTest, SettingsJSON) {
  boost::json::object zero;
  field_.WriteSettings(zero);
  EXPECT_EQ(zero, (boost::json::object{{"onCreate", false}, {"onUpdate", false}}));

  field_.OnCreate = true;
  field_.OnUpdate = true;
  field_.SetSystem(true);
  auto copy = std::dynamic_pointer_cast<AutodateField>(RoundTrip(field_));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->OnCreate);
  EXPECT_TRUE(copy->OnUpdate);
  EXPECT_TRUE(copy->GetSystem());

  auto r = AutodateField().ReadSettings(boost::json::parse(R"({"onUpdate": 1})").as_object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("\"onUpdate\""), std::string::npos);
}

}  // namespace
}  // namespace kd::core
