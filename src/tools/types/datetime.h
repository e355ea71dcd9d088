// DateTime: an instant in UTC as the databases and the JSON API store it.
//
// Text form (column value, JSON string, String()): "2024-01-01 00:00:00.000Z", always UTC, the
// milliseconds truncated. The zero value is the instant 0001-01-01 00:00:00 UTC, the value of a
// default-constructed DateTime; it is written as the empty string and reads back from it. The
// Unix epoch is an ordinary instant, not the zero value.
//
// Instants are held to the microsecond, which covers every four-digit year. Reading is lenient
// and never fails: text that is not a date gives the zero value.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/types/sql_value.h"

namespace kd::types {

// Whether the text is already the text form of an instant other than the zero value: reading it
// and writing it again gives it back unchanged, so it can be kept as it is.
bool IsDateTimeText(std::string_view text);

class DateTime {
 public:
  using Duration = std::chrono::microseconds;
  using TimePoint = std::chrono::sys_time<Duration>;

  // The zero value.
  DateTime() = default;

  // A system-clock instant, which is UTC by definition; finer precision is dropped.
  template <class D>
  explicit DateTime(std::chrono::sys_time<D> time) : time_(std::chrono::floor<Duration>(time)) {}

  // A wall-clock reading taken at the given offset from UTC (+02:00 is hours(2)).
  template <class D>
  static DateTime FromLocal(std::chrono::local_time<D> time, std::chrono::seconds utc_offset) {
    auto utc = (time - utc_offset).time_since_epoch();
    return DateTime(std::chrono::sys_time<decltype(utc)>(utc));
  }

  // Seconds since the Unix epoch; outside the years 0000-9999 it gives the zero value.
  static DateTime FromUnix(int64_t seconds);

  // Lenient reading of text: the text form, RFC 3339 with "T" or a space, with or without
  // fractional seconds and seconds, "Z", "UTC", "+hh:mm", "+hhmm" or "+hh" offsets (converted
  // to UTC; no zone means UTC), or a date alone. Empty or unreadable text gives the zero value.
  static DateTime ParseDateTime(std::string_view text);

  // A column value: TEXT and BLOB are read as text, INTEGER as Unix seconds; anything else is
  // read from its text form (NULL gives the zero value).
  static DateTime Scan(const SQLValue& value);
  // The same for a JSON value: strings are read as text, integers as Unix seconds.
  static DateTime Scan(const boost::json::value& value);

  // The column value: the text form (the zero value is stored as "").
  SQLValue Value() const { return String(); }

  // A JSON string of the text form ("" for the zero value).
  boost::json::value ToJSON() const;
  // Reads a JSON string as Scan does; any other JSON kind is an error.
  static Result<DateTime> FromJSON(const boost::json::value& value);

  TimePoint Time() const { return time_; }

  template <class Rep, class Period>
  DateTime Add(std::chrono::duration<Rep, Period> duration) const {
    return DateTime(time_ + std::chrono::floor<Duration>(duration));
  }
  Duration Sub(const DateTime& other) const { return time_ - other.time_; }

  // Calendar arithmetic with overflow carried over: January 31 plus one month is March 2 or 3,
  // February 29 plus one year is March 1. The time of day is kept.
  DateTime AddDate(int years, int months, int days) const;

  bool After(const DateTime& other) const { return time_ > other.time_; }
  bool Before(const DateTime& other) const { return time_ < other.time_; }
  bool Equal(const DateTime& other) const { return time_ == other.time_; }
  // -1, 0 or +1 as this instant is before, equal to or after the other.
  int Compare(const DateTime& other) const {
    return time_ < other.time_ ? -1 : (time_ > other.time_ ? 1 : 0);
  }

  // Whole seconds since the Unix epoch, rounded down.
  int64_t Unix() const;

  bool IsZero() const { return time_ == kZero; }

  // The text form; "" for the zero value.
  std::string String() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  static constexpr TimePoint kZero =
      std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1);

  TimePoint time_ = kZero;
};

// The current instant.
DateTime NowDateTime();

// The text form, or "<zero>"; for logs and test failures.
std::ostream& operator<<(std::ostream& out, const DateTime& dt);

// Boost.JSON conversions, so that value_from and value_to handle DateTime fields. Like Boost's own
// conversions, value_to throws boost::system::system_error for a value that is not a string;
// try_value_to reports it as an error code instead.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DateTime& dt);
DateTime tag_invoke(const boost::json::value_to_tag<DateTime>&, const boost::json::value& json);

}  // namespace kd::types
