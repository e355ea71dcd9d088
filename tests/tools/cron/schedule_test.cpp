/*
 * Checks how cron expressions are parsed into bit sets and matched against a point in time.
 * NewSchedule turns an expression or macro into one set per segment, or fails with an exact
 * message; NewMoment breaks a time point into the same five parts, and IsDue compares the two. The
 * tests are tables of cases run in a loop, with the case streamed into the failure text so that a
 * broken row can be found.
 */
#include "tools/cron/schedule.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

namespace kd::cron {
namespace {

using namespace std::chrono;
using Set = std::bitset<64>;

// Reads all 64 bits and not just the range of the segment, so a stray bit such as minute 60 also
// makes a comparison fail.
std::vector<int> Values(const Set& set) {
  std::vector<int> out;
  for (int v = 0; v < 64; ++v) {
    if (set[v]) out.push_back(v);
  }
  return out;
}

std::vector<int> Span(int from, int to) {
  std::vector<int> out;
  for (int v = from; v <= to; ++v) out.push_back(v);
  return out;
}

// The result is in UTC, because sys_days is midnight UTC of the date; a case that needs seconds
// adds them itself.
system_clock::time_point At(year_month_day date, int hour, int minute) {
  return sys_days{date} + hours(hour) + minutes(minute);
}

// Each macro is parsed next to its written-out form and all five sets are compared, so the test
// does not repeat which bits belong to which macro.
TEST(ScheduleTest, MacrosExpandToTheirExpression) {
  const std::pair<const char*, const char*> cases[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  };
  for (const auto& [macro, expanded] : cases) {
    auto schedule = NewSchedule(macro);
    ASSERT_TRUE(schedule) << macro << ": " << schedule.error().Message();
    auto direct = NewSchedule(expanded);
    ASSERT_TRUE(direct);
    // Expression holds the expansion and not the macro: after "@daily" it reads "0 0 * * *".
    EXPECT_EQ(schedule->Expression, expanded) << macro;
    EXPECT_EQ(schedule->Minutes, direct->Minutes) << macro;
    EXPECT_EQ(schedule->Hours, direct->Hours) << macro;
    EXPECT_EQ(schedule->Days, direct->Days) << macro;
    EXPECT_EQ(schedule->Months, direct->Months) << macro;
    EXPECT_EQ(schedule->DaysOfWeek, direct->DaysOfWeek) << macro;
  }
}

TEST(ScheduleTest, SelectsListsRangesAndSteps) {
  struct Case {
    const char* expression;
    // A pointer to member selects the set to check, which lets the same expression appear in
    // several cases, once for each segment.
    Set Schedule::*field;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"*/15 * * * *", &Schedule::Minutes, {0, 15, 30, 45}},
      {"1-10/4 * * * *", &Schedule::Minutes, {1, 5, 9}},
      {"1,5-7,30-40/5,7 * * * *", &Schedule::Minutes, {1, 5, 6, 7, 30, 35, 40}},
      {"* * * * *", &Schedule::Minutes, Span(0, 59)},
      {"* * * * *", &Schedule::Hours, Span(0, 23)},
      {"* * * * *", &Schedule::Days, Span(1, 31)},
      {"* * * * *", &Schedule::Months, Span(1, 12)},
      {"* * * * *", &Schedule::DaysOfWeek, Span(0, 6)},
      {"0 */5 * * *", &Schedule::Hours, {0, 5, 10, 15, 20}},
      {"0 0 */10 * *", &Schedule::Days, {1, 11, 21, 31}},
      {"0 0 * * 1-5/2", &Schedule::DaysOfWeek, {1, 3, 5}},
      {"59 23 31 12 6", &Schedule::DaysOfWeek, {6}},
  };
  for (const Case& c : cases) {
    auto schedule = NewSchedule(c.expression);
    ASSERT_TRUE(schedule) << c.expression << ": " << schedule.error().Message();
    EXPECT_EQ(Values((*schedule).*c.field), c.want) << c.expression;
    EXPECT_EQ(schedule->Expression, c.expression);
  }
}

TEST(ScheduleTest, RejectsInvalidExpressions) {
  const std::string count =
      "invalid cron expression - must be a valid macro or to have exactly 5 space separated "
      "segments";
  // Segments are split at single spaces, so a doubled or trailing space breaks the count, and
  // macros are case-sensitive. The largest step is the segment's maximum value, 6 for days of the
  // week, though that segment has seven values. The end of a range is checked against its own
  // start, hence "between 10 and 59" for "10-5". A leading minus is read as a range with an empty
  // first part, which is why "-5" complains about an empty value.
  const std::pair<const char*, std::string> cases[] = {
      {"", count},
      {"* * * *", count},
      {"* * * * * *", count},
      {"0  0 * * *", count},
      {"0 0 * * * ", count},
      {"@YEARLY", count},
      {"*/61 * * * *", "invalid segment step boundary - the step must be between 1 and the 59"},
      {"*/0 * * * *", "invalid segment step boundary - the step must be between 1 and the 59"},
      {"* * * * */7", "invalid segment step boundary - the step must be between 1 and the 6"},
      {"0 0 * */13 *", "invalid segment step boundary - the step must be between 1 and the 12"},
      {"* * * * 1-5/-1", "invalid segment step boundary - the step must be between 1 and the 6"},
      {"5/2 * * * *",
       "invalid segement step - step > 1 could be used only with the wildcard or range format"},
      {"60 * * * *", "invalid segment value - must be between the min and max of the segment"},
      {"* 24 * * *", "invalid segment value - must be between the min and max of the segment"},
      {"* * 0 * *", "invalid segment value - must be between the min and max of the segment"},
      {"* * * 13 *", "invalid segment value - must be between the min and max of the segment"},
      {"* * * * 7", "invalid segment value - must be between the min and max of the segment"},
      {"* 30-40 * * *", "invalid segment range minimum - must be between 0 and 23"},
      {"* * 0-5 * *", "invalid segment range minimum - must be between 1 and 31"},
      {"10-5 * * * *", "invalid segment range maximum - must be between 10 and 59"},
      {"* * * 1-13 *", "invalid segment range maximum - must be between 1 and 12"},
      {"*/2/3 * * * *", "invalid segment step format - must be in the format */n or 1-30/n"},
      {"1-2-3 * * * *", "invalid segment range format - the range must have 1 or 2 parts"},
      {"a * * * *", "invalid segment value \"a\": not an integer"},
      {"*/x * * * *", "invalid segment value \"x\": not an integer"},
      {"1,,2 * * * *", "invalid segment value \"\": not an integer"},
      {"+5 * * * *", "invalid segment value \"+5\": not an integer"},
      {"-5 * * * *", "invalid segment value \"\": not an integer"},
      {"1-x * * * *", "invalid segment value \"x\": not an integer"},
      {"99999999999 * * * *", "invalid segment value \"99999999999\": out of range"},
  };
  for (const auto& [expression, want] : cases) {
    auto schedule = NewSchedule(expression);
    // Has to be an ASSERT: the next line reads error(), which exists only on a failed result.
    ASSERT_FALSE(schedule) << '"' << expression << '"';
    EXPECT_EQ(schedule.error().Message(), want) << '"' << expression << '"';
  }
}

TEST(ScheduleTest, IsDue) {
  struct Case {
    const char* expression;
    system_clock::time_point at;
    bool want;
  };
  // All five parts must match. In the last two cases 10 March 2026 is a Tuesday within months 2,3
  // and days 1-5; 17:45 is due because the range 9-17 includes its end, while 18:00 fails on the
  // hour alone.
  const Case cases[] = {
      {"0 0 1 1 *", At(2027y / January / 1, 0, 0), true},
      {"0 0 1 1 *", At(2026y / December / 31, 23, 59), false},
      {"0 0 1 1 *", At(2027y / January / 1, 0, 1), false},
      {"0 0 * * *", At(2026y / June / 9, 0, 0), true},
      {"0 0 * * *", At(2026y / June / 9, 12, 0), false},
      // Both day fields restricted: only a Friday the 13th.
      {"0 0 13 * 5", At(2026y / February / 13, 0, 0), true},
      {"0 0 13 * 5", At(2026y / January / 13, 0, 0), false},   // a Tuesday
      {"0 0 13 * 5", At(2026y / February / 20, 0, 0), false},  // a Friday, not the 13th
      {"@weekly", At(2026y / January / 4, 0, 0), true},        // a Sunday
      {"@weekly", At(2026y / January / 5, 0, 0), false},
      {"*/15 9-17 * 2,3 1-5", At(2026y / March / 10, 17, 45), true},
      {"*/15 9-17 * 2,3 1-5", At(2026y / March / 10, 18, 0), false},
  };
  for (const Case& c : cases) {
    auto schedule = NewSchedule(c.expression);
    ASSERT_TRUE(schedule) << c.expression;
    EXPECT_EQ(schedule->IsDue(NewMoment(c.at)), c.want)
        << c.expression << " at " << fmt::format("{:%F %R}", c.at);
  }
}

TEST(ScheduleTest, NewMomentInZone) {
  struct Case {
    system_clock::time_point at;
    TimeZone tz;
    // The values are minute, hour, day, month and day of the week, with Sunday as 0.
    Moment want;
  };
  // Seconds are dropped, and the offset is applied before the split, so it can move the date and
  // the weekday: 00:30 on Friday 1 January at -5h is 19:30 on Thursday 31 December, {30, 19, 31,
  // 12, 4}. The 1969 case lies before the epoch, where rounding towards zero instead of down would
  // give the wrong day.
  const Case cases[] = {
      {At(2026y / December / 31, 23, 30) + 59s, TimeZone::UTC(), {30, 23, 31, 12, 4}},
      {At(2026y / December / 31, 23, 30), TimeZone::FixedOffset(60min), {30, 0, 1, 1, 5}},
      {At(2027y / January / 1, 0, 30), TimeZone::FixedOffset(-5h), {30, 19, 31, 12, 4}},
      {At(2027y / January / 1, 0, 0), TimeZone::FixedOffset(5h + 45min), {45, 5, 1, 1, 5}},
      {At(1969y / December / 31, 23, 59), TimeZone::UTC(), {59, 23, 31, 12, 3}},
  };
  for (const Case& c : cases) {
    Moment got = NewMoment(c.at, c.tz);
    EXPECT_EQ(got, c.want) << fmt::format("{:%F %T}", c.at) << " +" << c.tz.Offset().count()
                           << "min: got " << got.Minute << " " << got.Hour << " " << got.Day << " "
                           << got.Month << " " << got.DayOfWeek;
  }
}

}  // namespace
}  // namespace kd::cron
