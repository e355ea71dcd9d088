/*
 * Answers a request with the content of a seekable file, whole or in ranges. ServeContent checks
 * the conditional headers first, then finds the size and content type, then parses Range, and ends
 * in a 200, 206, 304, 412 or 416. The caller puts an Etag, and a Content-Type if it has one, into
 * the writer's header beforehand. Header fields are complete before WriteHeader, since later
 * changes have no effect, so an error while copying can only cut the body short. The file position
 * is shared by sizing, sniffing and copying, which is why each of them seeks first.
 */
#include "tools/http/serve_content.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "tools/http/mime.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"

namespace kd::http {

namespace {

using Clock = std::chrono::system_clock;

// The order matters: FormatHTTPDate indexes this table by weekday with Sunday as 0, and the month
// table by month number minus 1.
constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- Dates

// Reads a date field by field, from left to right.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  // Consumes the literal only on a match. A failed try leaves the text as it was, which lets Name
  // go through its candidates and ParseAsctime test for a padding space.
  bool Literal(std::string_view literal) {
    if (!text_.starts_with(literal)) return false;
    text_.remove_prefix(literal.size());
    return true;
  }

  // Exactly count digits.
  bool Number(size_t count, int& value) {
    // Signs and spaces are not digits, so a value read here is never negative. On failure the text
    // is not advanced, but value may hold the digits read so far.
    if (text_.size() < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      if (text_[i] < '0' || text_[i] > '9') return false;
      value = value * 10 + (text_[i] - '0');
    }
    text_.remove_prefix(count);
    return true;
  }

  // One of the names (none is a prefix of another); its index.
  bool Name(std::span<const std::string_view> names, int& index) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // "HH:MM:SS"
  bool Time(int& hour, int& minute, int& second) {
    // Stops at the first mismatch with the earlier fields already consumed, so a reader that
    // failed here cannot be used to try another format.
    return Number(2, hour) && Literal(":") && Number(2, minute) && Literal(":") &&
           Number(2, second);
  }

  bool Done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

std::optional<Clock::time_point> MakeTime(int year, int month, int day, int hour, int minute,
                                          int second) {
  // month counts from 1, so the parsers add 1 to the index Name gives them. ok() then rejects days
  // the month lacks, such as 31 April or 29 February 2023. The time fields need only upper bounds
  // because Number yields no negatives.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // 60 is a leap second; it runs into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Plain addition carries the overflow: 23:59:60 becomes 00:00:00 of the next day.
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Clock::time_point> ParseIMFFixdate(std::string_view text) {
  DateReader in(text);
  // The weekday must be a known name, but it is not compared with the date.
  int weekday, day, month, year, hour, minute, second;
  if (!in.Name(kDayNames, weekday) || !in.Literal(", ") || !in.Number(2, day) || !in.Literal(" ") ||
      !in.Name(kMonthNames, month) || !in.Literal(" ") || !in.Number(4, year) || !in.Literal(" ") ||
      !in.Time(hour, minute, second) || !in.Literal(" GMT") || !in.Done()) {
    return std::nullopt;
  }
  return MakeTime(year, month + 1, day, hour, minute, second);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Clock::time_point> ParseRFC850(std::string_view text) {
  DateReader in(text);
  int weekday, day, month, year, hour, minute, second;
  if (!in.Name(kLongDayNames, weekday) || !in.Literal(", ") || !in.Number(2, day) ||
      !in.Literal("-") || !in.Name(kMonthNames, month) || !in.Literal("-") || !in.Number(2, year) ||
      !in.Literal(" ") || !in.Time(hour, minute, second) || !in.Literal(" GMT") || !in.Done()) {
    return std::nullopt;
  }
  const auto today = std::chrono::floor<std::chrono::days>(Clock::now());
  const int this_year = static_cast<int>(std::chrono::year_month_day(today).year());
  // Places the two digits in the current century, then steps back 100 years if that lies more than
  // 50 years ahead. With this_year 2025, 94 becomes 2094, is past 2075 and ends as 1994, while 75
  // stays 2075.
  year += this_year - this_year % 100;
  if (year > this_year + 50) year -= 100;
  return MakeTime(year, month + 1, day, hour, minute, second);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Clock::time_point> ParseAsctime(std::string_view text) {
  DateReader in(text);
  int weekday, day, month, year, hour, minute, second;
  // A one-digit day is padded with a second space: "Nov  6" matches it and reads one digit. In
  // "Nov 16" that literal fails without consuming anything, and two digits are read.
  if (!in.Name(kDayNames, weekday) || !in.Literal(" ") || !in.Name(kMonthNames, month) ||
      !in.Literal(" ") || !(in.Literal(" ") ? in.Number(1, day) : in.Number(2, day)) ||
      !in.Literal(" ") || !in.Time(hour, minute, second) || !in.Literal(" ") ||
      !in.Number(4, year) || !in.Done()) {
    return std::nullopt;
  }
  return MakeTime(year, month + 1, day, hour, minute, second);
}

// ---- Validators

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Returns a view into the same storage, without the spaces and tabs at either end.
std::string_view TrimOWS(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct ETag {
  // A view into the header text it was taken from, which must outlive the tag. The W/ prefix is
  // not part of it; it is recorded in weak.
  std::string_view opaque;  // with its quotes
  bool weak = false;
};

// Takes one entity-tag from the front of text.
std::optional<ETag> TakeETag(std::string_view& text) {
  // Works on a copy, so text moves past the tag only on success.
  std::string_view rest = text;
  ETag tag;
  if (rest.starts_with("W/")) {
    tag.weak = true;
    rest.remove_prefix(2);
  }
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  for (size_t i = 1; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '"') {
      tag.opaque = rest.substr(0, i + 1);
      text = rest.substr(i + 1);
      return tag;
    }
    // The closing quote was handled above, so this lets through 0x21, 0x23 to 0x7E and the bytes
    // from 0x80 up, and rejects spaces and controls. The unsigned cast is needed: as a negative
    // char, a high byte would count as below 0x23.
    if (c != 0x21 && (c < 0x23 || c == 0x7F)) return std::nullopt;
  }
  return std::nullopt;
}

// The entity-tag that makes up the whole value, if it is one.
std::optional<ETag> WholeETag(std::string_view value) {
  value = TrimOWS(value);
  std::optional<ETag> tag = TakeETag(value);
  // Anything left after the tag disqualifies the value, as does an empty value, so a response
  // without an Etag has no tag to compare.
  if (!tag || !value.empty()) return std::nullopt;
  return tag;
}

// Two weak tags do not match here even when identical: W/"a" against W/"a" fails this test but
// passes WeakMatch.
bool StrongMatch(const ETag& a, const ETag& b) {
  return !a.weak && !b.weak && a.opaque == b.opaque;
}

bool WeakMatch(const ETag& a, const ETag& b) { return a.opaque == b.opaque; }

// Whether the If-Match or If-None-Match value names the current entity-tag ("*" names any). A
// malformed list names nothing.
bool ListMatches(std::string_view list, std::string_view current, bool strong) {
  // Tested before the current tag is looked at, so "*" matches even when the response has no Etag.
  if (TrimOWS(list) == "*") return true;
  const std::optional<ETag> have = WholeETag(current);
  if (!have) return false;
  // Each pass consumes a comma or a tag, so the loop ends. A match returns at once, which means
  // that text after the matching tag is not examined.
  while (true) {
    list = TrimOWS(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    const std::optional<ETag> tag = TakeETag(list);
    if (!tag) return false;
    if (strong ? StrongMatch(*tag, *have) : WeakMatch(*tag, *have)) return true;
    list = TrimOWS(list);
    // Tags must be separated by commas: after "a" in the list "a" "b" the next character is a
    // quote, and the search gives up.
    if (!list.empty() && list.front() != ',') return false;
  }
}

// ServeContent turns kNotModified into a 304 and kFailed into a 412, both without a body.
enum class Precondition { kProceed, kNotModified, kFailed };

// The conditional headers in the order the standard evaluates them. modified is the file's time
// to the second, nothing when unknown.
Precondition CheckPreconditions(const Request& r, std::string_view etag,
                                std::optional<Clock::time_point> modified) {
  // A non-empty If-Match rules out If-Unmodified-Since even when it passes, because the date is
  // only a fallback for clients without a tag. The same holds for If-None-Match and
  // If-Modified-Since below. A date that does not parse is ignored.
  if (std::string_view value = r.header.Get("If-Match"); !value.empty()) {
    if (!ListMatches(value, etag, true)) return Precondition::kFailed;
  } else if (std::string_view since = r.header.Get("If-Unmodified-Since");
             !since.empty() && modified) {
    const auto date = ParseHTTPDate(TrimOWS(since));
    if (date && *modified > *date) return Precondition::kFailed;
  }
  if (std::string_view value = r.header.Get("If-None-Match"); !value.empty()) {
    if (ListMatches(value, etag, false)) {
      // For a read, a match means that the client's copy is current; for other methods it means
      // that the condition they asked for does not hold.
      return IsGetOrHead(r) ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (std::string_view since = r.header.Get("If-Modified-Since");
             !since.empty() && modified && IsGetOrHead(r)) {
    const auto date = ParseHTTPDate(TrimOWS(since));
    // Equal counts as unchanged, and so does a client date later than the file's time.
    if (date && *modified <= *date) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// If-Range holds with a strong entity-tag equal to the current one, or the exact Last-Modified.
bool IfRangeHolds(std::string_view value, std::string_view etag,
                  std::optional<Clock::time_point> modified) {
  value = TrimOWS(value);
  // The first characters tell a tag from a date, as no date format begins with a quote or "W/".
  // When this function returns false, the Range header is disregarded and the whole file is sent.
  if (value.starts_with('"') || value.starts_with("W/")) {
    const std::optional<ETag> asked = WholeETag(value);
    const std::optional<ETag> have = WholeETag(etag);
    return asked && have && StrongMatch(*asked, *have);
  }
  const auto date = ParseHTTPDate(value);
  return date && modified && *date == *modified;
}

// ---- Ranges

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// kIgnore leads to the whole file with a 200; kMalformed and kUnsatisfiable both lead to a 416.
enum class RangeParse { kRanges, kIgnore, kMalformed, kUnsatisfiable };

// Digits as a number that stops growing at the largest int64: a position past any file is
// unsatisfiable, not malformed.
std::optional<int64_t> ParsePosition(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, so the sum cannot overflow. From 922337203685477580 a digit 7
    // still fits and gives exactly kMax, while 8 saturates. Once at kMax, the value stays there
    // for the remaining digits.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The satisfiable ranges of the Range value for a file of size bytes, in the order asked.
RangeParse ParseRanges(std::string_view value, int64_t size, std::vector<ByteRange>& ranges) {
  const size_t equals = value.find('=');
  if (equals == std::string_view::npos) return RangeParse::kMalformed;
  const std::string_view unit = value.substr(0, equals);
  if (!strings::EqualFoldASCII(unit, "bytes")) {
    // A well-formed unit other than bytes is one this server does not support, so the header is
    // passed over instead of refused.
    return IsToken(unit) ? RangeParse::kIgnore : RangeParse::kMalformed;
  }
  std::string_view list = value.substr(equals + 1);
  bool any = false;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = TrimOWS(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;  // lists may hold empty elements
    any = true;
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) return RangeParse::kMalformed;
    const std::string_view first = item.substr(0, dash);
    const std::string_view last = item.substr(dash + 1);
    // The form "-N" asks for the last N bytes: "-500" of 1000 bytes gives start 500 and length
    // 500, and of 200 bytes gives the whole file.
    if (first.empty()) {
      const std::optional<int64_t> suffix = ParsePosition(last);
      if (!suffix) return RangeParse::kMalformed;
      // Well-formed but selects nothing, so it is skipped and the other ranges can still be
      // served.
      if (*suffix == 0 || size == 0) continue;
      const int64_t length = std::min(*suffix, size);
      ranges.push_back({size - length, length});
      continue;
    }
    const std::optional<int64_t> start = ParsePosition(first);
    if (!start) return RangeParse::kMalformed;
    // An open end such as "500-" stands for the largest position until it is clipped to the file
    // below.
    int64_t end = std::numeric_limits<int64_t>::max();
    if (!last.empty()) {
      const std::optional<int64_t> parsed = ParsePosition(last);
      if (!parsed || *parsed < *start) return RangeParse::kMalformed;
      end = *parsed;
    }
    // With an empty file each start is skipped here, so size - 1 below is not computed as -1.
    if (*start >= size) continue;
    end = std::min(end, size - 1);
    // Both ends are inclusive, hence the + 1: "0-99" gives length 100, and "900-1999" of 1000
    // bytes is clipped to 900-999, also length 100.
    ranges.push_back({*start, end - *start + 1});
  }
  // Only empty elements were seen, as in "bytes=" or "bytes=,".
  if (!any) return RangeParse::kMalformed;
  return ranges.empty() ? RangeParse::kUnsatisfiable : RangeParse::kRanges;
}

// Whether the ranges are few enough and do not add up to more than the file.
bool RangesWorthServing(const std::vector<ByteRange>& ranges, int64_t size) {
  if (ranges.size() > kMaxServeRanges) return false;
  int64_t total = 0;
  for (const ByteRange& range : ranges) {
    // Compares with what remains instead of adding first, so total stays within size and cannot
    // overflow. For 100 bytes, "0-59,40-99" passes 60 and then fails, as 60 is more than the 40
    // left.
    if (range.length > size - total) return false;
    total += range.length;
  }
  return true;
}

// ---- Writing

std::string ContentRange(const ByteRange& range, int64_t size) {
  return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

// Guesses from the head of the file; the copy seeks to its ranges afterwards.
Result<std::string> SniffContentType(File& content) {
  // ServeContent has just sought to the end to learn the size, so reading must start over from 0.
  if (auto start = content.Seek(0, SEEK_SET); !start) {
    return Wrap(start.error(), "serve content: seek");
  }
  char head[kSniffLength];
  size_t filled = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full or a read of
  // 0 marks the end of a short file.
  while (filled < sizeof head) {
    auto n = content.Read(head + filled, sizeof head - filled);
    if (!n) return Wrap(n.error(), "serve content: read");
    if (*n == 0) break;
    filled += *n;
  }
  return std::string(DetectContentType(std::string_view(head, filled)));
}

// Streams the range of the file through w, a buffer at a time.
Result<> CopyRange(ResponseWriter& w, const Request& r, File& content, const ByteRange& range,
                   std::span<char> buffer) {
  if (auto at = content.Seek(range.start, SEEK_SET); !at) {
    return Wrap(at.error(), "serve content: seek");
  }
  int64_t left = range.length;
  while (left > 0) {
    // Checked before each chunk, so a long copy stops soon after the client goes away or the
    // server shuts down.
    if (r.context) {
      if (auto alive = r.context->Err(); !alive) return Fail(alive.error());
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, std::ssize(buffer)));
    auto n = content.Read(buffer.data(), want);
    if (!n) return Wrap(n.error(), "serve content: read");
    // The length was already announced in the header, so a file that shrank meanwhile must end in
    // an error. One that grew is still cut at the announced length.
    if (*n == 0) return Fail("serve content: the file ended before its size");
    if (auto written = w.Write(std::string_view(buffer.data(), *n)); !written) {
      return Fail(written.error());
    }
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

// These fields describe the file's content, which the 304, 412 and 416 answers do not carry.
// Last-Modified and Etag are left in place.
void DropBodyFields(Headers& header) {
  header.Del("Content-Type");
  header.Del("Content-Length");
  header.Del("Content-Encoding");
}

Result<> RangeNotSatisfiable(ResponseWriter& w, const Request& r, int64_t size) {
  constexpr std::string_view kBody = "416 requested range not satisfiable\n";
  Headers& header = w.Header();
  DropBodyFields(header);
  header.Set("Content-Type", "text/plain; charset=utf-8");
  header.Set("Content-Length", std::to_string(kBody.size()));
  // The "*" form names no range but tells the client the current size, so it can ask again within
  // it.
  header.Set("Content-Range", fmt::format("bytes */{}", size));
  w.WriteHeader(416);
  if (r.method == "HEAD") return {};
  return w.Write(kBody);
}

}  // namespace

std::string FormatHTTPDate(Clock::time_point time) {
  // Rounds down, also before 1970, which keeps the time of day positive: half a second before the
  // epoch prints as 23:59:59 on 31 December 1969.
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(second);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(second - day);
  return fmt::format(
      "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[std::chrono::weekday(day).c_encoding()],
      static_cast<unsigned>(date.day()), kMonthNames[static_cast<unsigned>(date.month()) - 1],
      static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
      clock.seconds().count());
}

std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  // The order does not affect the result: after the day name the formats need "Sun,", "Sunday,"
  // and "Sun " respectively, so no text fits two of them.
  if (auto time = ParseIMFFixdate(text)) return time;
  if (auto time = ParseRFC850(text)) return time;
  return ParseAsctime(text);
}

Result<> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                      Clock::time_point mod_time, File& content) {
  Headers& header = w.Header();
  std::optional<Clock::time_point> modified;
  // A default time_point means that the time is unknown: no Last-Modified is sent and the date
  // conditions are skipped.
  if (mod_time != Clock::time_point()) {
    // HTTP dates carry whole seconds. With the fraction kept, a file changed at 10.5 s would seem
    // newer than the 10 s the client was given, and its date checks would fail.
    modified = std::chrono::floor<std::chrono::seconds>(mod_time);
    header.Set("Last-Modified", FormatHTTPDate(*modified));
  }
  // Copied because the header is modified below while the tag is still needed for If-Range.
  const std::string etag(header.Get("Etag"));
  switch (CheckPreconditions(r, etag, modified)) {
    case Precondition::kProceed:
      break;
    case Precondition::kNotModified:
      DropBodyFields(header);
      w.WriteHeader(304);
      return {};
    case Precondition::kFailed:
      DropBodyFields(header);
      w.WriteHeader(412);
      return {};
  }

  auto size = content.Seek(0, SEEK_END);
  if (!size) return Wrap(size.error(), "serve content: size");

  std::string type;
  if (header.Has("Content-Type")) {
    // An empty type from the caller means none at all.
    type = header.Get("Content-Type");
    if (type.empty()) header.Del("Content-Type");
  } else {
    type = TypeByExtension(name);
    if (type.empty()) {
      auto sniffed = SniffContentType(content);
      if (!sniffed) return Fail(sniffed.error());
      type = std::move(*sniffed);
    }
    header.Set("Content-Type", type);
  }
  header.Set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  std::string_view range = IsGetOrHead(r) ? r.header.Get("Range") : std::string_view();
  if (!range.empty()) {
    const std::string_view if_range = r.header.Get("If-Range");
    if (if_range.empty() || IfRangeHolds(if_range, etag, modified)) {
      switch (ParseRanges(range, *size, ranges)) {
        case RangeParse::kRanges:
          // Too many or overlapping ranges could cost more than the file itself, so clearing them
          // falls back to a 200 with the whole content.
          if (!RangesWorthServing(ranges, *size)) ranges.clear();
          break;
        case RangeParse::kIgnore:
          break;
        case RangeParse::kMalformed:
        case RangeParse::kUnsatisfiable:
          return RangeNotSatisfiable(w, r, *size);
      }
    }
  }

  const bool head_only = r.method == "HEAD";
  int64_t largest = *size;
  if (!ranges.empty()) {
    largest = std::max_element(ranges.begin(), ranges.end(), [](auto& a, auto& b) {
                return a.length < b.length;
              })->length;
  }
  // One buffer serves all ranges, so it is sized for the largest but capped at kServeChunkSize.
  // The lower bound of 1 covers an empty file. A HEAD request copies nothing and gets no buffer.
  const auto buffer_size =
      static_cast<size_t>(std::clamp<int64_t>(largest, 1, static_cast<int64_t>(kServeChunkSize)));
  std::unique_ptr<char[]> buffer;
  if (!head_only) buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  const std::span<char> chunk(buffer.get(), head_only ? 0 : buffer_size);

  if (ranges.empty()) {
    header.Set("Content-Length", std::to_string(*size));
    w.WriteHeader(200);
    if (head_only) return {};
    return CopyRange(w, r, content, {0, *size}, chunk);
  }

  if (ranges.size() == 1) {
    header.Set("Content-Range", ContentRange(ranges[0], *size));
    header.Set("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(206);
    if (head_only) return {};
    return CopyRange(w, r, content, ranges[0], chunk);
  }

  // Every part head is known up front, so the body's length is too.
  const std::string boundary = security::PseudorandomString(32);
  const std::string part_type = SanitizeHeaderValue(type);
  std::vector<std::string> part_heads;
  part_heads.reserve(ranges.size());
  int64_t length = 0;
  for (const ByteRange& part : ranges) {
    // The line break that ends a part's content belongs to the next delimiter, so the first head
    // goes without it.
    std::string head = fmt::format("{}--{}\r\n", part_heads.empty() ? "" : "\r\n", boundary);
    if (!part_type.empty()) head += fmt::format("Content-Type: {}\r\n", part_type);
    head += fmt::format("Content-Range: {}\r\n\r\n", ContentRange(part, *size));
    length += static_cast<int64_t>(head.size()) + part.length;
    part_heads.push_back(std::move(head));
  }
  const std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
  length += static_cast<int64_t>(closing.size());

  // Replaces the file's own type, which now stands in each part head instead.
  header.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  header.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head_only) return {};
  // Heads, ranges and closing delimiter must go out exactly as they were counted, or the body
  // would not match the Content-Length already sent.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (auto written = w.Write(part_heads[i]); !written) return written;
    if (auto copied = CopyRange(w, r, content, ranges[i], chunk); !copied) return copied;
  }
  return w.Write(closing);
}

}  // namespace kd::http
