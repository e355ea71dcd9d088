// Cron expressions: the five-field schedule, the calendar moment it is checked against and the
// fixed-offset time zone that turns an instant into a moment.
//
// Schedules and moments are plain values; they are safe to share between threads once built.
#pragma once

#include <bitset>
#include <chrono>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::cron {

// A time zone as a fixed offset from UTC. Zones with daylight-saving rules are not supported:
// the standard library at hand has no time zone database.
class TimeZone {
 public:
  // UTC.
  TimeZone() = default;

  static TimeZone UTC() { return TimeZone(); }
  // A zone ahead of UTC by offset (negative: behind it), e.g. +120 minutes for UTC+02:00.
  static TimeZone FixedOffset(std::chrono::minutes offset) { return TimeZone(offset); }

  std::chrono::minutes Offset() const { return offset_; }

  friend bool operator==(const TimeZone&, const TimeZone&) = default;

 private:
  explicit TimeZone(std::chrono::minutes offset) : offset_(offset) {}

  std::chrono::minutes offset_{0};
};

// The calendar fields of one instant in some time zone. DayOfWeek: 0 = Sunday.
struct Moment {
  int Minute = 0;
  int Hour = 0;
  int Day = 0;
  int Month = 0;
  int DayOfWeek = 0;

  friend bool operator==(const Moment&, const Moment&) = default;
};

Moment NewMoment(std::chrono::system_clock::time_point t, const TimeZone& tz = TimeZone::UTC());

// The values each field of an expression selects (bit n set: value n selected) and the expression
// itself, macros already replaced.
struct Schedule {
  std::bitset<64> Minutes;     // 0-59
  std::bitset<64> Hours;       // 0-23
  std::bitset<64> Days;        // 1-31
  std::bitset<64> Months;      // 1-12
  std::bitset<64> DaysOfWeek;  // 0-6, 0 = Sunday
  std::string Expression;

  // Whether every field of the moment is selected. A restricted day of month and a restricted day
  // of week must both match.
  bool IsDue(const Moment& moment) const;
};

// Parses "minute hour day-of-month month day-of-week" or one of the macros @yearly, @annually,
// @monthly, @weekly, @daily, @midnight, @hourly.
Result<Schedule> NewSchedule(std::string_view expression);

}  // namespace kd::cron
