/*
 * Pins down how a date-time value is read from text, database columns, JSON and local clock times,
 * and how it is written back in one UTC form with milliseconds. Unreadable text doesn't raise an
 * error but becomes the zero value, which prints as an empty string, so many tables use "" as the
 * expected result. Later tests cover calendar and duration arithmetic, comparison and the current
 * time.
 */
#include "tools/types/datetime.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

namespace kd::types {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Parses text that a test relies on being valid. Since unreadable text silently gives the zero
// value, the check here stops a typo in test data from passing unnoticed into later comparisons.
DateTime At(std::string_view text) {
  DateTime dt = DateTime::ParseDateTime(text);
  EXPECT_FALSE(dt.IsZero()) << text;
  return dt;
}

TEST(DateTimeTest, ParseWritesUTCTextForm) {
  struct Case {
    std::string_view input;
    std::string_view want;  // "" is the zero value
  };
  // Offsets are subtracted to reach UTC: 01:00 at +05 is 20:00 the day before, and 10:04:56.5 at
  // -0230 is 12:34:56.500. A zone name after a numeric offset changes nothing. Fractions may
  // follow a point or a comma and are cut after three digits, even before 1970. Fields need their
  // full width, so "2024-1-01" is refused, and a bare number is not taken as Unix seconds here.
  const Case cases[] = {
      {"", ""},
      {"2024-01-01 00:00:00.000Z", "2024-01-01 00:00:00.000Z"},
      {"2024-03-10T12:34:56Z", "2024-03-10 12:34:56.000Z"},
      {"2024-03-10t12:34:56z", "2024-03-10 12:34:56.000Z"},
      {"2024-03-10 12:34:56.789999999Z", "2024-03-10 12:34:56.789Z"},  // truncated, not rounded
      {"2024-03-10T12:34:56.7Z", "2024-03-10 12:34:56.700Z"},
      {"2024-03-10T12:34:56,25Z", "2024-03-10 12:34:56.250Z"},
      {"2024-03-10T14:34:56+02:00", "2024-03-10 12:34:56.000Z"},
      {"2024-03-10 10:04:56.5-0230", "2024-03-10 12:34:56.500Z"},
      {"2024-01-01T01:00:00+05", "2023-12-31 20:00:00.000Z"},
      {"2024-03-10 14:34:56 +0200 CEST", "2024-03-10 12:34:56.000Z"},
      {"2024-03-10 12:34:56 UTC", "2024-03-10 12:34:56.000Z"},
      {"2024-03-10 12:34:56", "2024-03-10 12:34:56.000Z"},  // no zone is UTC
      {"2024-03-10 12:34", "2024-03-10 12:34:00.000Z"},
      {"2024-03-10", "2024-03-10 00:00:00.000Z"},
      {" 2024-03-10T12:34:56Z\n", "2024-03-10 12:34:56.000Z"},
      {"1969-12-31 23:59:59.9999Z", "1969-12-31 23:59:59.999Z"},
      {"2024-02-29", "2024-02-29 00:00:00.000Z"},
      // Unreadable text gives the zero value.
      {"not a date", ""},
      {"2023-02-29", ""},
      {"2024-13-01", ""},
      {"2024-1-01", ""},
      {"2024-01-01 24:00:00", ""},
      {"2024-01-01 10:60", ""},
      {"2024-01-01 10:00:61Z", ""},
      {"2024-01-01T10:00:00.Z", ""},
      {"2024-01-01T10:00:00+5", ""},
      {"2024-01-01T10:00:00+05:", ""},
      {"2024-01-01T10:00:00 CEST", ""},  // a zone name alone does not say its offset
      {"2024-01-01T10:00:00Zjunk", ""},
      {"2024-01-01x", ""},
      {"1704067200", ""},
  };
  for (const Case& c : cases) {
    DateTime dt = DateTime::ParseDateTime(c.input);
    EXPECT_EQ(dt.String(), c.want) << c.input;
    // Checked apart from the text, so that a non-zero value that printed as "" would also fail.
    EXPECT_EQ(dt.IsZero(), c.want.empty()) << c.input;
    // The text form reads back to itself.
    EXPECT_EQ(DateTime::ParseDateTime(dt.String()).String(), c.want) << c.input;
  }
}

TEST(DateTimeTest, ZeroIsNotTheEpoch) {
  // The zero value stands at the start of year 1, long before the epoch, which is why it sorts
  // before Unix time 0 and why both can exist as distinct values.
  DateTime zero;
  DateTime epoch = DateTime::FromUnix(0);
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_NE(zero, epoch);
  EXPECT_TRUE(zero.Before(epoch));
  EXPECT_EQ(epoch.String(), "1970-01-01 00:00:00.000Z");
  EXPECT_EQ(epoch.Unix(), 0);
  // A zero value is stored as an empty string, not as SQL NULL, and reads back as zero.
  EXPECT_EQ(zero.Value(), SQLValue(std::string()));
  EXPECT_EQ(boost::json::serialize(zero.ToJSON()), R"("")");
  EXPECT_TRUE(DateTime::Scan(SQLValue(std::string())).IsZero());
  // Arithmetic on the zero value moves away from it.
  EXPECT_EQ(zero.Add(1h).String(), "0001-01-01 01:00:00.000Z");
}

TEST(DateTimeTest, ScanColumnValues) {
  struct Case {
    SQLValue value;
    std::string_view want;
  };
  // Integers count as Unix seconds, including negative ones, while floating-point numbers are not
  // accepted and give zero. A blob is read as text. Scanning has no error result, so a null,
  // garbage and an out-of-range number all end up as the same zero value.
  const Case cases[] = {
      {nullptr, ""},
      {int64_t{0}, "1970-01-01 00:00:00.000Z"},
      {int64_t{1704067200}, "2024-01-01 00:00:00.000Z"},
      {int64_t{-1}, "1969-12-31 23:59:59.000Z"},
      {int64_t{999'999'999'999'999}, ""},  // beyond year 9999
      {std::string("2024-01-01T02:00:00+02:00"), "2024-01-01 00:00:00.000Z"},
      {std::string("garbage"), ""},
      {Blob{"2024-01-01 00:00:00.123Z"}, "2024-01-01 00:00:00.123Z"},
      {1.5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::Scan(c.value).String(), c.want) << SQLValueText(c.value);
  }
}

TEST(DateTimeTest, JSON) {
  DateTime dt = At("2024-05-06 07:08:09.123Z");
  EXPECT_EQ(boost::json::serialize(dt.ToJSON()), R"("2024-05-06 07:08:09.123Z")");
  auto back = DateTime::FromJSON(dt.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dt);

  auto zero = DateTime::FromJSON(DateTime().ToJSON());
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  // Any JSON string is accepted, with unreadable text becoming zero; only a value of another kind,
  // such as a number or null, is an error.
  EXPECT_TRUE(DateTime::FromJSON(boost::json::value("junk"))->IsZero());
  EXPECT_FALSE(DateTime::FromJSON(boost::json::value(1704067200)));
  EXPECT_FALSE(DateTime::FromJSON(boost::json::value(nullptr)));

  // Scanning a JSON value reads integers as Unix seconds.
  EXPECT_EQ(DateTime::Scan(boost::json::value(1704067200)).String(), "2024-01-01 00:00:00.000Z");
  // The unsigned literal makes Boost.JSON store a different number kind from the signed one above,
  // so both need to be handled.
  EXPECT_EQ(DateTime::Scan(boost::json::value(1704067200u)).String(), "2024-01-01 00:00:00.000Z");
  EXPECT_TRUE(DateTime::Scan(boost::json::value(true)).IsZero());

  // Boost.JSON conversions.
  boost::json::value doc = boost::json::value_from(std::vector<DateTime>{dt, DateTime()});
  EXPECT_EQ(boost::json::serialize(doc), R"(["2024-05-06 07:08:09.123Z",""])");
  EXPECT_EQ(boost::json::value_to<std::vector<DateTime>>(doc)[0], dt);
  // Conversion follows the strict JSON rule and refuses a number, although Scan would read 12 as
  // Unix seconds.
  EXPECT_FALSE(boost::json::try_value_to<DateTime>(boost::json::value(12)));
}

TEST(DateTimeTest, AnyZoneIsWrittenInUTC) {
  using std::chrono::local_days;
  auto local = local_days(std::chrono::year(2024) / 6 / 1) + 2h + 30min;
  // The second argument is the zone's offset from UTC and is subtracted: 02:30 less 3h is 23:30 on
  // the previous day, and 02:30 less -5h30 is 08:00.
  EXPECT_EQ(DateTime::FromLocal(local, 3h).String(), "2024-05-31 23:30:00.000Z");
  EXPECT_EQ(DateTime::FromLocal(local, -(5h + 30min)).String(), "2024-06-01 08:00:00.000Z");
  // A nanosecond clock reading is truncated too.
  auto precise = sys_days(std::chrono::year(2024) / 1 / 1) + 999'999'999ns;
  EXPECT_EQ(DateTime(precise).String(), "2024-01-01 00:00:00.999Z");
}

TEST(DateTimeTest, AddDateNormalisesOverflow) {
  struct Case {
    std::string_view from;
    int years, months, days;
    std::string_view want;
  };
  // Years and months are added first, and a day that the resulting month lacks runs on into the
  // next one instead of being clamped. January 31 plus one month is February 31, which is March 3
  // in 2023 with its 28-day February and March 2 in 2024 with 29 days. Thirteen months from
  // December 2024 carry over two year ends to January 2026. The time of day is untouched.
  const Case cases[] = {
      {"2023-01-31 10:20:30.400Z", 0, 1, 0, "2023-03-03 10:20:30.400Z"},
      {"2024-01-31 00:00:00.000Z", 0, 1, 0, "2024-03-02 00:00:00.000Z"},
      {"2024-02-29 00:00:00.000Z", 1, 0, 0, "2025-03-01 00:00:00.000Z"},
      {"2024-03-31 00:00:00.000Z", 0, -1, 0, "2024-03-02 00:00:00.000Z"},
      {"2024-12-15 00:00:00.000Z", 0, 13, 0, "2026-01-15 00:00:00.000Z"},
      {"2024-01-15 00:00:00.000Z", 0, -13, 0, "2022-12-15 00:00:00.000Z"},
      {"2024-01-01 23:59:59.999Z", 0, 0, -1, "2023-12-31 23:59:59.999Z"},
      {"2024-02-28 00:00:00.000Z", 0, 0, 400, "2025-04-03 00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(At(c.from).AddDate(c.years, c.months, c.days).String(), c.want) << c.from;
  }
}

TEST(DateTimeTest, Arithmetic) {
  DateTime a = At("2024-01-01 00:00:00.000Z");
  DateTime b = a.Add(90min + 1500us);
  EXPECT_EQ(b.String(), "2024-01-01 01:30:00.001Z");
  // The value keeps the extra 500 microseconds that the text form leaves out, so subtracting gives
  // back the full duration.
  EXPECT_EQ(b.Sub(a), 90min + 1500us);
  EXPECT_EQ(a.Sub(b), -(90min + 1500us));
  EXPECT_EQ(a.Add(-1ms).String(), "2023-12-31 23:59:59.999Z");
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.After(a));
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);
  // Equality compares instants, so the same moment written with another offset is equal.
  EXPECT_TRUE(a.Equal(At("2024-01-01T02:00:00+02:00")));
  EXPECT_EQ(a.Unix(), 1704067200);
  // Unix seconds round down before the epoch.
  EXPECT_EQ(DateTime::FromUnix(0).Add(-1ms).Unix(), -1);

  DateTime now = NowDateTime();
  EXPECT_FALSE(now.IsZero());
  // The wide margin only guards against a wrong epoch, unit or zone, not against a slow test run.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - now.Time()), 1h);
}

}  // namespace
}  // namespace kd::types
