/*
 * Turns Boost.JSON values into compact or indented text and parses text back into values.
 * WriteJSON sizes the output with EstimateSize, then walks the value with the mutually recursive
 * Append overloads, which hand strings to AppendString and numbers to AppendInteger or
 * AppendFloat. AppendIndented walks non-empty containers itself and leaves everything else to
 * Append. The helpers append to a string passed in by reference, so nested values go straight into
 * one buffer instead of being built as separate strings and joined.
 */
#include "tools/types/json_text.h"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>

namespace kd::types {
namespace {

// The escape letter of each byte that JSON text cannot hold as it is: 'u' for the control
// characters written as \u00XX, 0 for the bytes copied unchanged (UTF-8 included).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  return table;
}();

// Append needs this declaration because the definition comes later, in a second unnamed namespace
// block that is the same namespace within this translation unit.
void AppendFloat(std::string& out, double value);

// Copies s between quotes in runs, where run is the first byte not yet written. For a"b the quote
// makes the loop append a, then \", and move run to b, which the append after the loop writes.
// Bytes from 0x80 up are not checked for being valid UTF-8.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be a
    // negative index.
    const char escape = kEscapes[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    // Whole runs of plain bytes go in at once: strings are mostly plain.
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    if (escape == 'u') {
      constexpr std::string_view kHex = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    } else {
      const char code[] = {'\\', escape};
      out.append(code, sizeof code);
    }
  }
  out.append(run, static_cast<size_t>(end - run));
  out += '"';
}

template <class Integer>
void AppendInteger(std::string& out, Integer value) {
  char buffer[24];
  // 24 bytes hold any 64-bit integer, so the conversion cannot fail.
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<size_t>(end - buffer));
}

// About the length of the text of a value (exact but for escapes and numbers), so the output is
// allocated once instead of being copied at every growth of a large text.
size_t EstimateSize(const boost::json::value& value);

size_t EstimateSize(const boost::json::array& array) {
  // 2 is for the brackets and 1 per item for a comma, counted after the last item too: [1,2] is
  // estimated at 2 + 9 + 9 = 20 bytes for 5 written.
  size_t size = 2;
  for (const auto& item : array) size += EstimateSize(item) + 1;
  return size;
}

size_t EstimateSize(const boost::json::object& object) {
  size_t size = 2;
  // 4 covers the two quotes of the key, the colon and a comma: {"a":"b"} gives 2 + 1 + 4 + 3 = 10
  // for 9 bytes written.
  for (const auto& member : object) size += member.key().size() + 4 + EstimateSize(member.value());
  return size;
}

size_t EstimateSize(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return value.get_string().size() + 2;
    case boost::json::kind::array:
      return EstimateSize(value.get_array());
    case boost::json::kind::object:
      return EstimateSize(value.get_object());
    default:
      // A flat guess for null, booleans and numbers. A wrong estimate affects only the allocation,
      // not the text.
      return 8;
  }
}

void Append(std::string& out, const boost::json::value& value);

void Append(std::string& out, const boost::json::array& array) {
  out += '[';
  bool first = true;
  for (const auto& item : array) {
    if (!first) out += ',';
    first = false;
    Append(out, item);
  }
  out += ']';
}

void Append(std::string& out, const boost::json::object& object) {
  out += '{';
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    AppendString(out, member.key());
    out += ':';
    Append(out, member.value());
  }
  out += '}';
}

// Must stay below the array and object overloads. Were they not yet declared, the calls for those
// kinds would convert the container back to a value and recurse into this function without end.
void Append(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      AppendInteger(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendInteger(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      // Tested before the call because AppendFloat would write NaN or +Inf, which are not JSON.
      if (std::isfinite(value.get_double())) {
        AppendFloat(out, value.get_double());
      } else {
        out += "null";
      }
      break;
    case boost::json::kind::string:
      AppendString(out, value.get_string());
      break;
    case boost::json::kind::array:
      Append(out, value.get_array());
      break;
    case boost::json::kind::object:
      Append(out, value.get_object());
      break;
  }
}

// Items go one level deeper than depth and the closing bracket returns to depth, so the caller
// must have placed the cursor where the value starts. With two spaces, {"a":[1]} puts "a" after 2
// spaces, 1 after 4, the ] after 2 and the } after none.
void AppendIndented(std::string& out, const boost::json::value& value, std::string_view indent,
                    int depth) {
  auto line = [&](int level) {
    out += '\n';
    for (int i = 0; i < level; ++i) out += indent;
  };
  if (const auto* array = value.if_array(); array != nullptr && !array->empty()) {
    out += '[';
    for (size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ',';
      line(depth + 1);
      AppendIndented(out, (*array)[i], indent, depth + 1);
    }
    line(depth);
    out += ']';
    return;
  }
  if (const auto* object = value.if_object(); object != nullptr && !object->empty()) {
    out += '{';
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ',';
      first = false;
      line(depth + 1);
      AppendString(out, member.key());
      out += ": ";
      AppendIndented(out, member.value(), indent, depth + 1);
    }
    line(depth);
    out += '}';
    return;
  }
  // Scalars and empty containers end up here, which is what keeps the latter on one line.
  Append(out, value);
}

template <class Json>
std::string Write(const Json& json) {
  std::string out;
  out.reserve(EstimateSize(json));
  Append(out, json);
  return out;
}

}  // namespace

namespace {

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  const double magnitude = std::fabs(value);
  // Zero is excluded by hand, since it is below 1e-6 and would otherwise be written as 0e+00.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // Without a precision to_chars gives the shortest digits that read back. The range above limits
  // fixed form to about 25 characters (sign, "0.", five zeros, 17 digits), so 64 is ample;
  // widening that range means checking this size again.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof(buffer), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = ec == std::errc() ? static_cast<size_t>(end - buffer) : 0;
  // A one-digit negative exponent is written without its leading zero ("1e-7", not "1e-07").
  if (exponent && n >= 4 && buffer[n - 4] == 'e' && buffer[n - 3] == '-' && buffer[n - 2] == '0') {
    // For 1e-07, n is 5: the 7 moves over the 0 and n drops to 4. 1e-10 has a 1 in that place and
    // 1e-100 has its e one position earlier, so neither is touched.
    buffer[n - 2] = buffer[n - 1];
    --n;
  }
  out.append(buffer, n);
}

}  // namespace

std::string FormatFloat(double value) {
  std::string out;
  AppendFloat(out, value);
  return out;
}

void AppendJSON(std::string& out, const boost::json::value& value) { Append(out, value); }
void AppendJSONString(std::string& out, std::string_view text) { AppendString(out, text); }

std::string WriteJSON(const boost::json::value& value) { return Write(value); }
std::string WriteJSON(const boost::json::array& array) { return Write(array); }
std::string WriteJSON(const boost::json::object& object) { return Write(object); }

std::string WriteIndentedJSON(const boost::json::value& value, std::string_view indent) {
  std::string out;
  AppendIndented(out, value, indent, 0);
  return out;
}

Result<boost::json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec instead of throwing. It accepts exactly
  // one complete value, so empty text and trailing characters fail as well; callers that allow an
  // empty column test for it first.
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) return Fail("invalid JSON: " + ec.message());
  return parsed;
}

}  // namespace kd::types
