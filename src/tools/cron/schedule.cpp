/*
 * Turns a cron expression into five bit sets and tests calendar moments against them. NewSchedule
 * expands a macro, splits the text into segments and has ParseSegment merge the sets that
 * ParseItem builds for each list item. NewMoment produces the matching calendar fields from an
 * instant and an offset, and IsDue looks up one bit per field. Range checks happen while parsing,
 * so a finished schedule holds only values within its fields' bounds.
 */
#include "tools/cron/schedule.h"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kd::cron {
namespace {

using Set = std::bitset<64>;

struct Bounds {
  int min;
  int max;
};

constexpr Bounds kMinuteBounds{0, 59};
constexpr Bounds kHourBounds{0, 23};
constexpr Bounds kDayBounds{1, 31};
constexpr Bounds kMonthBounds{1, 12};
constexpr Bounds kDayOfWeekBounds{0, 6};

constexpr std::pair<std::string_view, std::string_view> kMacros[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
};

// Empty parts are kept, so the result has at least one entry. The parsers rely on this to reject
// "1,,2", where the middle item is not an integer, and doubled spaces, which change the segment
// count.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

Result<int> ParseInt(std::string_view text) {
  int value = 0;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), last, value);
  if (ec == std::errc::result_out_of_range) {
    return Failf("invalid segment value \"{}\": out of range", text);
  }
  // from_chars stops at the first character it cannot use, so "5x" parses as 5 with ptr short of
  // last. Comparing the two rejects such trailing text; empty text fails through ec.
  if (ec != std::errc() || ptr != last) {
    return Failf("invalid segment value \"{}\": not an integer", text);
  }
  return value;
}

// One list item: "*", "n", "a-b", each optionally followed by "/step" (not "n").
Result<Set> ParseItem(std::string_view item, Bounds bounds) {
  std::vector<std::string_view> parts = Split(item, '/');
  if (parts.size() > 2) {
    return Fail("invalid segment step format - must be in the format */n or 1-30/n");
  }
  const bool has_step = parts.size() == 2;
  int step = 1;
  if (has_step) {
    auto parsed = ParseInt(parts[1]);
    if (!parsed) return Fail(parsed.error());
    step = *parsed;
    if (step < 1 || step > bounds.max) {
      return Failf("invalid segment step boundary - the step must be between 1 and the {}",
                   bounds.max);
    }
  }

  // "*" keeps these defaults, so it behaves as a range over the whole field.
  int start = bounds.min;
  int end = bounds.max;
  if (parts[0] != "*") {
    std::vector<std::string_view> range = Split(parts[0], '-');
    if (range.size() == 1) {
      // A single value takes no step at all: "5/1" is refused just like "5/2".
      if (has_step) {
        return Fail(
            "invalid segement step - step > 1 could be used only with the wildcard or range "
            "format");
      }
      auto value = ParseInt(range[0]);
      if (!value) return Fail(value.error());
      // Day of week ends at 6, so Sunday is written 0 and 7 is an error.
      if (*value < bounds.min || *value > bounds.max) {
        return Fail("invalid segment value - must be between the min and max of the segment");
      }
      start = end = *value;
    } else if (range.size() == 2) {
      auto low = ParseInt(range[0]);
      if (!low) return Fail(low.error());
      if (*low < bounds.min || *low > bounds.max) {
        return Failf("invalid segment range minimum - must be between {} and {}", bounds.min,
                     bounds.max);
      }
      auto high = ParseInt(range[1]);
      if (!high) return Fail(high.error());
      // The end may equal the start but not precede it, so a range cannot wrap around: hours
      // "22-2" must be written as "22-23,0-2".
      if (*high < *low || *high > bounds.max) {
        return Failf("invalid segment range maximum - must be between {} and {}", *low, bounds.max);
      }
      start = *low;
      end = *high;
    } else {
      return Fail("invalid segment range format - the range must have 1 or 2 parts");
    }
  }

  Set selected;
  for (int v = start; v <= end; v += step) selected.set(v);
  return selected;
}

// A comma-separated list of items; selects the union of the items.
Result<Set> ParseSegment(std::string_view segment, Bounds bounds) {
  Set selected;
  for (std::string_view item : Split(segment, ',')) {
    auto values = ParseItem(item, bounds);
    if (!values) return Fail(values.error());
    selected |= *values;
  }
  return selected;
}

// The bitset's operator[] does no range check, so a moment filled in by hand with an outside value
// must be caught here; it counts as not selected.
bool Has(const Set& set, int value) { return value >= 0 && value < 64 && set[value]; }

}  // namespace

Moment NewMoment(std::chrono::system_clock::time_point t, const TimeZone& tz) {
  using namespace std::chrono;
  // Shifting the instant first lets the UTC calendar functions give local fields. 23:30 UTC on 31
  // December at +120 minutes becomes 01:30 on 1 January, with the weekday changed too.
  const auto local = t + tz.Offset();
  // floor rounds down in time, so instants before the epoch also land on the right day and leave a
  // non-negative time of day.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<minutes>(local - day)};
  return Moment{
      .Minute = static_cast<int>(clock.minutes().count()),
      .Hour = static_cast<int>(clock.hours().count()),
      .Day = static_cast<int>(static_cast<unsigned>(date.day())),
      .Month = static_cast<int>(static_cast<unsigned>(date.month())),
      .DayOfWeek = static_cast<int>(weekday{day}.c_encoding()),
  };
}

bool Schedule::IsDue(const Moment& moment) const {
  // With "0 0 13 * 5" a job is due only at midnight on a Friday the 13th.
  return Has(Minutes, moment.Minute) && Has(Hours, moment.Hour) && Has(Days, moment.Day) &&
         Has(Months, moment.Month) && Has(DaysOfWeek, moment.DayOfWeek);
}

Result<Schedule> NewSchedule(std::string_view expression) {
  // Macros match exactly, including case. "@weekly" continues as "0 0 * * 0", and that form is
  // what Expression stores.
  for (const auto& [macro, replacement] : kMacros) {
    if (expression == macro) {
      expression = replacement;
      break;
    }
  }

  std::vector<std::string_view> segments = Split(expression, ' ');
  if (segments.size() != 5) {
    return Fail(
        "invalid cron expression - must be a valid macro or to have exactly 5 space separated "
        "segments");
  }

  Schedule schedule;
  schedule.Expression = std::string(expression);
  // The order must follow the segments of the expression, because the loop pairs them by index;
  // the check for exactly 5 segments keeps that index in range.
  const std::pair<Set*, Bounds> fields[] = {
      {&schedule.Minutes, kMinuteBounds},
      {&schedule.Hours, kHourBounds},
      {&schedule.Days, kDayBounds},
      {&schedule.Months, kMonthBounds},
      {&schedule.DaysOfWeek, kDayOfWeekBounds},
  };
  for (size_t i = 0; i < segments.size(); ++i) {
    auto values = ParseSegment(segments[i], fields[i].second);
    if (!values) return Fail(values.error());
    *fields[i].first = *values;
  }
  return schedule;
}

}  // namespace kd::cron
