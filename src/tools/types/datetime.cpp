/*
 * Converts between a UTC instant held in microseconds and its text, Unix-second, column and JSON
 * forms. Text read by Scan or ParseDateTime goes through ParseLenient, which moves a Reader from
 * left to right and leaves the zone to ParseZone. A failure at any step comes back as an empty
 * optional, which ParseDateTime turns into the zero value. Output to columns and JSON goes through
 * String, whose fixed shape IsDateTimeText checks without building a DateTime.
 */
#include "tools/types/datetime.h"

#include <fmt/core.h>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "tools/types/json_text.h"

namespace kd::types {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;

// Unix seconds of 0000-01-01 00:00:00 and of 9999-12-31 23:59:59.
constexpr int64_t kMinUnix = -62167219200;
constexpr int64_t kMaxUnix = 253402300799;

// A cursor over the text being parsed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return text_.empty(); }
  bool Peek(char c) const { return !text_.empty() && text_.front() == c; }

  bool Skip(char c) {
    if (!Peek(c)) return false;
    text_.remove_prefix(1);
    return true;
  }

  // Exactly n decimal digits.
  std::optional<int> Digits(size_t n) {
    // On failure nothing is consumed, and the cursor moves only after all n digits were read.
    // Callers ask for at most four digits, so the int cannot overflow.
    if (text_.size() < n) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text_[i]))) return std::nullopt;
      value = value * 10 + (text_[i] - '0');
    }
    text_.remove_prefix(n);
    return value;
  }

  // A run of one or more digits read as a fraction of a second; digits past the microsecond are
  // dropped (truncation, as for the text form).
  std::optional<std::chrono::microseconds> Fraction() {
    size_t n = 0;
    int64_t micros = 0;
    while (n < text_.size() && std::isdigit(static_cast<unsigned char>(text_[n]))) {
      // Only six digits are added up, but n keeps counting so that the rest are consumed as well:
      // "1234567" gives 123456 microseconds.
      if (n < 6) micros = micros * 10 + (text_[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales short fractions up to microseconds: ".5" is read as 5 and becomes 500000.
    for (size_t i = n; i < 6; ++i) micros *= 10;
    text_.remove_prefix(n);
    return std::chrono::microseconds(micros);
  }

  // A run of ASCII letters (a zone name such as "UTC" or "CEST").
  std::string_view Letters() {
    size_t n = 0;
    while (n < text_.size() && std::isalpha(static_cast<unsigned char>(text_[n]))) ++n;
    std::string_view letters = text_.substr(0, n);
    text_.remove_prefix(n);
    return letters;
  }

 private:
  std::string_view text_;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The zone after a time: "Z", "UTC"/"GMT", or a numeric offset "+hh:mm", "+hhmm", "+hh",
// optionally preceded by a space and followed by a space and a zone name, which the numeric
// offset overrides ("2006-01-02 15:04:05 +0200 CEST"). Nothing at all means UTC. Returns the
// offset east of UTC.
std::optional<seconds> ParseZone(Reader& in) {
  if (in.AtEnd()) return seconds(0);
  if (in.Skip('Z') || in.Skip('z')) return seconds(0);
  in.Skip(' ');
  if (in.Peek('+') || in.Peek('-')) {
    // The comma expression consumes the "+" and yields 1; each branch leaves the cursor on the
    // first hour digit.
    int sign = in.Skip('-') ? -1 : (in.Skip('+'), 1);
    auto hh = in.Digits(2);
    if (!hh || *hh > 23) return std::nullopt;
    int mm = 0;
    // A bare "+hh" ends here or is followed by a space and a zone name; anything else must be
    // minutes, with or without the colon.
    if (!in.AtEnd() && !in.Peek(' ')) {
      in.Skip(':');
      auto digits = in.Digits(2);
      if (!digits || *digits > 59) return std::nullopt;
      mm = *digits;
    }
    // A space after the offset must introduce a name, which is read and dropped. Text after the
    // name is left for ParseLenient to reject.
    if (in.Skip(' ') && in.Letters().empty()) return std::nullopt;
    // The sign covers hours and minutes together: "-0230" is -(2 h + 30 min), or -9000 seconds.
    return sign * (hours(*hh) + minutes(mm));
  }
  std::string_view name = in.Letters();
  // "Z" appears again for the form with a space before it. Other names, such as "CEST" without a
  // number, are rejected because no offset can be derived from them; so is an empty name.
  if (name == "UTC" || name == "GMT" || name == "Z") return seconds(0);
  return std::nullopt;
}

std::optional<DateTime::TimePoint> ParseLenient(std::string_view text) {
  Reader in(TrimSpace(text));
  auto year = in.Digits(4);
  if (!year || !in.Skip('-')) return std::nullopt;
  auto month = in.Digits(2);
  if (!month || !in.Skip('-')) return std::nullopt;
  auto day = in.Digits(2);
  if (!day) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects days the calendar does not have, such as 2023-02-29, before sys_days would carry them
  // into the next month.
  if (!date.ok()) return std::nullopt;
  DateTime::TimePoint time = sys_days(date);
  // A date alone is midnight UTC; a zone is accepted only after a time.
  if (in.AtEnd()) return time;

  if (!in.Skip('T') && !in.Skip('t') && !in.Skip(' ')) return std::nullopt;
  auto hh = in.Digits(2);
  if (!hh || *hh > 23 || !in.Skip(':')) return std::nullopt;
  auto mm = in.Digits(2);
  if (!mm || *mm > 59) return std::nullopt;
  time += hours(*hh) + minutes(*mm);
  if (in.Skip(':')) {
    auto ss = in.Digits(2);
    // A leap second written as 60 is not accepted, so such text reads as the zero value.
    if (!ss || *ss > 59) return std::nullopt;
    time += seconds(*ss);
    if (in.Skip('.') || in.Skip(',')) {
      auto fraction = in.Fraction();
      if (!fraction) return std::nullopt;
      time += *fraction;
    }
  }
  auto offset = ParseZone(in);
  // Leftover characters make the whole text unreadable instead of being ignored.
  if (!offset || !in.AtEnd()) return std::nullopt;
  // The offset is east of UTC, so it is subtracted: 12:00+02:00 becomes 10:00 UTC.
  return time - *offset;
}

}  // namespace

DateTime DateTime::FromUnix(int64_t seconds) {
  // The range check comes before the conversion to microseconds, which multiplies by a million and
  // would overflow for extreme values.
  if (seconds < kMinUnix || seconds > kMaxUnix) return DateTime();
  return DateTime(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

DateTime DateTime::ParseDateTime(std::string_view text) {
  auto time = ParseLenient(text);
  return time ? DateTime(*time) : DateTime();
}

DateTime DateTime::Scan(const SQLValue& value) {
  if (const auto* number = std::get_if<int64_t>(&value)) return FromUnix(*number);
  if (std::holds_alternative<std::nullptr_t>(value)) return DateTime();
  return ParseDateTime(SQLValueText(value));
}

DateTime DateTime::Scan(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return ParseDateTime(value.get_string());
    case boost::json::kind::int64:
      return FromUnix(value.get_int64());
    case boost::json::kind::uint64:
      // Compared while still unsigned: a value above the int64_t range would turn negative in the
      // cast and could pass for an early date.
      return value.get_uint64() > static_cast<uint64_t>(kMaxUnix)
                 ? DateTime()
                 : FromUnix(static_cast<int64_t>(value.get_uint64()));
    case boost::json::kind::null:
      return DateTime();
    default:
      // Remaining kinds are tried as their JSON text. That of an array or a boolean does not start
      // with a four-digit year, so it gives the zero value.
      return ParseDateTime(WriteJSON(value));
  }
}

boost::json::value DateTime::ToJSON() const { return boost::json::value(String()); }

Result<DateTime> DateTime::FromJSON(const boost::json::value& value) {
  // Only the kind is checked: a string that is not a date still succeeds, with the zero value.
  if (!value.is_string()) return Fail("DateTime: the JSON value must be a string");
  return Scan(value);
}

DateTime DateTime::AddDate(int years, int months, int days) const {
  // floor, not a truncating cast, so that before 1970 the day is still the one containing the
  // instant and the time of day is not negative.
  sys_days day = std::chrono::floor<std::chrono::days>(time_);
  Duration time_of_day = time_ - day;
  std::chrono::year_month_day date{day};
  // Months counted from year 0 so that overflow in either direction carries into the year.
  int64_t total = (static_cast<int64_t>(static_cast<int>(date.year())) + years) * 12 +
                  (static_cast<unsigned>(date.month()) - 1) + months;
  // Integer division rounds toward zero, so negative totals need their own form to round down. For
  // total = -1 this gives year -1, and the month below becomes -1 + 12 + 1 = 12, December.
  int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
  auto month = static_cast<unsigned>(total - year * 12 + 1);
  sys_days first = sys_days(std::chrono::year(static_cast<int>(year)) / std::chrono::month(month) /
                            std::chrono::day(1));
  // The day of the month is added as a distance from the first, which is what carries overflow.
  // January 31, 2024 plus one month starts at February 1 and adds 30 days, giving March 2.
  auto shift = std::chrono::days(static_cast<int>(static_cast<unsigned>(date.day())) - 1 + days);
  return DateTime(first + shift + time_of_day);
}

int64_t DateTime::Unix() const {
  // Rounds down before the epoch too: half a second before 1970 is -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(time_).time_since_epoch().count();
}

std::string DateTime::String() const {
  if (IsZero()) return "";
  sys_days day = std::chrono::floor<std::chrono::days>(time_);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::milliseconds>(time_ - day)};
  const int year = static_cast<int>(date.year());
  // Written digit by digit: every saved record stamps one and every read record may print one.
  char out[32];
  size_t n = 0;
  // Writes exactly width digits, filling from the right and padding with zeros; the value must not
  // be negative, so the sign of the year is written separately.
  auto put = [&out, &n](int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[n + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    n += static_cast<size_t>(width);
  };
  // Years before 0 can arise from an offset: "0000-01-01 00:00+01:00" is 23:00 on the last day of
  // year -1. Even with a sign and a five-digit year the text takes 26 bytes, within the 32 of the
  // buffer.
  if (year < 0) out[n++] = '-';
  put(std::abs(year), std::abs(year) > 9999 ? 5 : 4);
  out[n++] = '-';
  put(static_cast<unsigned>(date.month()), 2);
  out[n++] = '-';
  put(static_cast<unsigned>(date.day()), 2);
  out[n++] = ' ';
  put(clock.hours().count(), 2);
  out[n++] = ':';
  put(clock.minutes().count(), 2);
  out[n++] = ':';
  put(clock.seconds().count(), 2);
  out[n++] = '.';
  put(clock.subseconds().count(), 3);
  out[n++] = 'Z';
  return std::string(out, n);
}

bool IsDateTimeText(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A "d" in the shape stands for any digit; every other position must match its character
    // exactly. This must pass before number() runs, since that converts characters without
    // checking them.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto number = [text](size_t at, size_t width) {
    int value = 0;
    for (size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  // The shape alone would let through 2024-02-30 or hour 24, which do not read back to the same
  // text. The milliseconds need no check, as any three digits are valid.
  if (!date.ok() || number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) return false;
  // The zero value reads back from and prints as "".
  return text != "0001-01-01 00:00:00.000Z";
}

DateTime NowDateTime() { return DateTime(std::chrono::system_clock::now()); }

std::ostream& operator<<(std::ostream& out, const DateTime& dt) {
  return out << (dt.IsZero() ? "<zero>" : dt.String());
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DateTime& dt) {
  json.emplace_string() = dt.String();
}

DateTime tag_invoke(const boost::json::value_to_tag<DateTime>&, const boost::json::value& json) {
  if (!json.is_string()) {
    // The same error code as Boost's own string conversion, wrapped in the exception type that its
    // callers expect.
    boost::system::error_code ec = boost::json::error::not_string;
    throw boost::system::system_error(ec);
  }
  // Unreadable strings do not throw; they give the zero value, as elsewhere.
  return DateTime::ParseDateTime(json.get_string());
}

}  // namespace kd::types
