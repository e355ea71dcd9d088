/*
 * Turns submitted form values into either a JSON object, guessing the type of each value, or the
 * typed fields that a Bindable describes. Both UnmarshalRequestData overloads handle the ordinary
 * keys first and the "@jsonPayload" texts afterwards, in order. Neither rolls back: when a later
 * value fails, what was written before it stays in dst. Inference accepts a number only if it
 * prints back unchanged, whereas the typed parsers accept more spellings, so "010" stays text in a
 * JSON object but becomes 8 in an integer field.
 */
#include "tools/router/binding.h"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

#include "tools/strings/strings.h"

namespace kd::router {
namespace {

using Values = std::vector<std::string>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ---- inference

// Integers up to 2^53 are exact in a double; they are stored as integers so they print as "5".
constexpr double kMaxExactInteger = 9007199254740992.0;

// The number text stands for, when it is written exactly as the shortest fixed notation of its
// double: anything else (leading zeros, trailing zeros, digits the double cannot hold) would
// change when printed back, so it is not a number but text.
std::optional<boost::json::value> ExactNumber(std::string_view text) {
  // The text is parsed, printed and compared. "1.5" survives; "1.50" prints as "1.5" and
  // "9007199254740993" as "9007199254740992", so both are refused and the caller keeps them as
  // text.
  double number = 0;
  const char* end = text.data() + text.size();
  auto [parsed_end, parse_error] =
      std::from_chars(text.data(), end, number, std::chars_format::general);
  // A partial parse is refused too: "2024-01-02" passes LooksNumeric, but parsing stops after
  // 2024.
  if (parse_error != std::errc() || parsed_end != end) return std::nullopt;
  // "-0" is not a value anyone types on purpose; it stays text.
  if (number == 0 && std::signbit(number)) return std::nullopt;

  // The longest fixed notation of a double (the smallest subnormal) is under 330 characters.
  std::array<char, 512> printed;
  auto [printed_end, print_error] = std::to_chars(printed.data(), printed.data() + printed.size(),
                                                  number, std::chars_format::fixed);
  if (print_error != std::errc() ||
      std::string_view(printed.data(), printed_end - printed.data()) != text) {
    return std::nullopt;
  }
  // The bound also keeps the cast within int64 range. A whole number above it, such as
  // 10000000000000000, is still accepted but stored as a double.
  if (std::trunc(number) == number && std::fabs(number) <= kMaxExactInteger) {
    return boost::json::value(static_cast<std::int64_t>(number));
  }
  return boost::json::value(number);
}

// A cheap filter ahead of ExactNumber, not a full check: "1-2" passes and is refused there. It
// keeps out forms that from_chars would read, such as "1e5", as well as "+5" and ".5", which
// therefore stay text.
bool LooksNumeric(std::string_view text) {
  if (text.empty() || !(text[0] == '-' || IsDigit(text[0]))) return false;
  for (char c : text) {
    if (!(c == '-' || c == '.' || IsDigit(c))) return false;
  }
  return true;
}

// ---- "@jsonPayload"

Result<boost::json::value> DecodePayload(std::string_view text) {
  boost::json::parse_options options;
  // Bounds the nesting of a payload; a deeper one makes the parse fail like any malformed text.
  options.max_depth = kMaxJSONPayloadDepth;
  boost::system::error_code error;
  boost::json::value decoded = boost::json::parse(text, error, {}, options);
  if (error) return Failf("invalid {}: {}", kJSONPayloadKey, error.message());
  return decoded;
}

// Decodes the "@jsonPayload" values in order and hands each to apply; stops at the first failure.
template <class Apply>
Result<> ApplyPayloads(const http::FormValues& data, Apply&& apply) {
  auto found = data.find(kJSONPayloadKey);
  if (found == data.end()) return {};
  // The key may be repeated. Payloads applied before a failing one are not undone.
  for (const std::string& text : found->second) {
    Result<boost::json::value> payload = DecodePayload(text);
    if (!payload) return Fail(payload.error());
    if (Result<> applied = apply(*payload); !applied) return applied;
  }
  return {};
}

// ---- integers

enum class DigitsProblem { kNone, kSyntax, kRange };

// Anything that is not a letter or digit maps to 99, and letters after "f" to 16 or more, so the
// caller's single comparison with the base, at most 16, rejects them all.
int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  char lower = strings::ToLowerASCII(c);
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return 99;
}

// The value of unsigned digits: "0x", "0o", "0b" or a leading "0" (octal) choose the base, and
// "_" may stand between two digits (a base prefix counts as a digit).
std::pair<std::uint64_t, DigitsProblem> ParseDigits(std::string_view digits) {
  // after_digit tells whether "_" may come next and whether the text may end here; any_digit,
  // whether a digit was seen at all. So "1_000" gives 1000 and "0x_1" gives 1, while "1__0", "1_"
  // and a bare "0x" are syntax errors. A single "0" skips the prefix handling and is read as
  // decimal.
  int base = 10;
  bool after_digit = false;
  bool any_digit = false;
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (strings::ToLowerASCII(digits[1])) {
      case 'x':
        base = 16;
        digits.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        digits.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        digits.remove_prefix(2);
        break;
      default:
        // A plain leading zero means octal: "017" gives 15, and "08" is a syntax error because 8
        // is not below the base.
        base = 8;
        digits.remove_prefix(1);
        any_digit = true;
        break;
    }
    after_digit = true;
  }

  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') {
      if (!after_digit) return {0, DigitsProblem::kSyntax};
      after_digit = false;
      continue;
    }
    const int digit = DigitValue(c);
    if (digit >= base) return {0, DigitsProblem::kSyntax};
    // Keep reading after an overflow so that a malformed text is reported as such.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      // The division tests whether value * base + digit fits without computing it. With
      // 1844674407370955161 read so far in base 10, a next digit 5 gives exactly the uint64
      // maximum, while 6 lowers the quotient to 1844674407370955160 and is caught. The flag must
      // stick: value is left stale here, and a later digit may pass the test again.
      overflow = true;
    } else {
      value = value * base + digit;
    }
    after_digit = true;
    any_digit = true;
  }
  if (!any_digit || !after_digit) return {0, DigitsProblem::kSyntax};
  if (overflow) return {0, DigitsProblem::kRange};
  return {value, DigitsProblem::kNone};
}

// ---- fields

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
Result<T> ParseText(std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseFormBool(text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<T, double>) {
    return ParseFormFloat(text);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return ParseFormInt(text);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return ParseFormUint(text);
  } else {
    static_assert(std::is_same_v<T, int>);
    // Read at full width and then narrowed, so an int field takes the same spellings as an int64
    // field and a value that does not fit is an error instead of being truncated.
    Result<std::int64_t> wide = ParseFormInt(text);
    if (!wide) return Fail(wide.error());
    if (*wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
      return Failf("integer \"{}\" out of range", text);
    }
    return static_cast<int>(*wide);
  }
}

// The value of a field of type T from the values of its key (never empty).
template <class T>
Result<T> ParseValues(const Values& values) {
  // A key that is present always sets the optional, even with an empty text: "" gives an optional
  // integer 0, not an unset one. Only a missing key leaves the field as it was.
  if constexpr (kIsOptional<T>) {
    Result<typename T::value_type> inner = ParseValues<typename T::value_type>(values);
    if (!inner) return Fail(inner.error());
    return T(std::move(*inner));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return values;
  } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
    std::vector<std::int64_t> numbers;
    numbers.reserve(values.size());
    for (const std::string& text : values) {
      Result<std::int64_t> number = ParseFormInt(text);
      if (!number) return Fail(number.error());
      numbers.push_back(*number);
    }
    return numbers;
  } else {
    // A single-valued field takes the first value of its key; further ones are ignored without an
    // error.
    return ParseText<T>(values.front());
  }
}

// Parsed first, assigned after: a value that fails leaves the field as it was.
template <class T>
Result<> BindValues(const Values& values, T* target) {
  Result<T> parsed = ParseValues<T>(values);
  if (!parsed) return Fail(parsed.error());
  *target = std::move(*parsed);
  return {};
}

// A custom parser also sees the first value only, and its error goes back to BindFields, which
// adds the key.
Result<> BindValues(const Values& values, const FormParser& parse) { return parse(values.front()); }

// Nested structures are bound by BindFields itself.
Result<> BindValues(const Values&, Bindable*) { return {}; }

// Walks the described fields, not the submitted keys, so a key that matches no field is ignored.
// Nested structures extend the key with dots: with prefix "a", field "b" and its inner field "c",
// the value is looked up under "a.b.c".
Result<> BindFields(const http::FormValues& data, Bindable& dst, std::string_view prefix) {
  FormFieldList fields;
  dst.DescribeFormFields(fields);
  for (const FormFieldList::Field& field : fields.Fields()) {
    std::string key = prefix.empty() ? field.name : fmt::format("{}.{}", prefix, field.name);
    if (Bindable* const* nested = std::get_if<Bindable*>(&field.target)) {
      // Returned without Wrap, since the inner call has already put the full dotted key on the
      // error.
      if (Result<> bound = BindFields(data, **nested, key); !bound) return bound;
      continue;
    }
    auto found = data.find(key);
    // A missing key is not an error and keeps the field's current value. The empty check upholds
    // what ParseValues relies on when it calls front().
    if (found == data.end() || found->second.empty()) continue;
    // std::visit must compile for every alternative of the target, which is why an overload for
    // Bindable* exists although the branch above has already dealt with those.
    Result<> bound = std::visit(
        [&](const auto& target) { return BindValues(found->second, target); }, field.target);
    if (!bound) return Wrap(bound.error(), key);
  }
  return {};
}

}  // namespace

// Only the lower-case words become booleans; "TRUE", "1" and "t" do not, unlike in ParseFormBool.
// An empty text stays an empty string.
boost::json::value InferValue(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  if (LooksNumeric(text)) {
    if (std::optional<boost::json::value> number = ExactNumber(text)) return std::move(*number);
  }
  return boost::json::value(text);
}

Result<> UnmarshalRequestData(const http::FormValues& data, boost::json::object& dst) {
  for (const auto& [key, values] : data) {
    if (key == kJSONPayloadKey) continue;
    // The number of values decides the shape: one gives a plain value, several give an array in
    // the order submitted. A key already in dst is replaced.
    if (values.size() == 1) {
      dst[key] = InferValue(values.front());
      continue;
    }
    boost::json::array items;
    items.reserve(values.size());
    for (const std::string& text : values) items.push_back(InferValue(text));
    dst[key] = std::move(items);
  }
  // Runs after the loop, so payload members replace form values of the same key. The replacement
  // is whole, without merging nested objects: a form value a=1 and a payload {"a":{"b":2}} leave
  // only the object. A null payload changes nothing; any other non-object fails.
  return ApplyPayloads(data, [&dst](const boost::json::value& payload) -> Result<> {
    if (payload.is_null()) return {};
    if (!payload.is_object()) return Failf("invalid {}: not a JSON object", kJSONPayloadKey);
    for (const auto& [key, value] : payload.get_object()) dst[key] = value;
    return {};
  });
}

Result<> UnmarshalRequestData(const http::FormValues& data, Bindable& dst,
                              std::string_view prefix) {
  if (data.empty()) return {};
  if (Result<> bound = BindFields(data, dst, prefix); !bound) return bound;
  // The prefix does not apply here: payloads are looked up under the bare "@jsonPayload" key.
  // Unlike in the JSON object overload, a null payload is handed on too, and BindJSON decides what
  // it means.
  return ApplyPayloads(data, [&dst](const boost::json::value& payload) -> Result<> {
    if (Result<> bound = dst.BindJSON(payload); !bound) return Wrap(bound.error(), kJSONPayloadKey);
    return {};
  });
}

// The spellings are matched exactly, so "tRUE" and "yes" are errors. An empty text counts as
// false, in line with the number parsers, which read it as zero.
Result<bool> ParseFormBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return Failf("invalid boolean \"{}\"", text);
}

Result<std::int64_t> ParseFormInt(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  const bool negative = digits[0] == '-';
  // Only one sign is removed; a second one, as in "+-5", reaches ParseDigits and is a syntax
  // error, as is a sign with nothing after it.
  if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
  auto [magnitude, problem] = ParseDigits(digits);
  if (problem == DigitsProblem::kSyntax) return Failf("invalid integer \"{}\"", text);
  // The negative range reaches one further than the positive one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (problem == DigitsProblem::kRange || magnitude > limit) {
    return Failf("integer \"{}\" out of range", text);
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Handles "-0", for which magnitude - 1 below would wrap around.
  if (magnitude == 0) return 0;
  // The magnitude of the smallest int64, 2^63, does not fit in an int64. Subtracting one before
  // the cast and again after negating avoids that: 2^63 becomes 2^63 - 1, then -(2^63 - 1), then
  // -2^63.
  return -static_cast<std::int64_t>(magnitude - 1) - 1;
}

// No sign is stripped, so "+5" and "-5" are both syntax errors here.
Result<std::uint64_t> ParseFormUint(std::string_view text) {
  if (text.empty()) return 0;
  auto [value, problem] = ParseDigits(text);
  if (problem == DigitsProblem::kSyntax) return Failf("invalid unsigned integer \"{}\"", text);
  if (problem == DigitsProblem::kRange) return Failf("integer \"{}\" out of range", text);
  return value;
}

Result<double> ParseFormFloat(std::string_view text) {
  if (text.empty()) return 0.0;
  std::string_view rest = text;
  const bool negative = rest[0] == '-';
  // The sign is taken off here because from_chars does not accept a leading "+"; it is applied
  // again to infinities and at the final return, but dropped for NaN.
  if (rest[0] == '-' || rest[0] == '+') rest.remove_prefix(1);
  if (strings::EqualFoldASCII(rest, "inf") || strings::EqualFoldASCII(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (strings::EqualFoldASCII(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::chars_format format = std::chars_format::general;
  // from_chars expects hex digits without their prefix. "0x1.8p1" is parsed as "1.8p1" and gives
  // 3. A bare "0x" is too short for this branch and fails below, as parsing stops at the "x".
  if (rest.size() > 2 && rest[0] == '0' && strings::ToLowerASCII(rest[1]) == 'x') {
    format = std::chars_format::hex;
    rest.remove_prefix(2);
  }
  // from_chars would take a second sign, or "inf" after a hex prefix: the text must start with
  // a digit or the point.
  const int base = format == std::chars_format::hex ? 16 : 10;
  if (rest.empty() || !(rest[0] == '.' || DigitValue(rest[0]) < base)) {
    return Failf("invalid number \"{}\"", text);
  }
  double value = 0;
  const char* end = rest.data() + rest.size();
  auto [parsed_end, error] = std::from_chars(rest.data(), end, value, format);
  // Tested before the general error, so that a well-formed but too large number such as "1e400" is
  // reported as out of range and not as invalid.
  if (error == std::errc::result_out_of_range) return Failf("number \"{}\" out of range", text);
  if (error != std::errc() || parsed_end != end) return Failf("invalid number \"{}\"", text);
  return negative ? -value : value;
}

}  // namespace kd::router
