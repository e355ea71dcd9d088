/*
 * Reads the current row of a running SQLite statement and converts its columns into plain C++
 * variables. RowView asks the statement afresh on each call and caches nothing, so its answers are
 * those of the row the statement stands on. Get copies a column into an owned Value, which the
 * ConvertValue overloads then turn into the type the caller wants. NULL becomes zero, false or
 * empty there, except for the optional and Value targets, which keep it apart. Text must parse as
 * a whole, or the conversion returns an error.
 */
#include "dbx/rows.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>

namespace kd::dbx {

// Hands out the same object as kd::ErrNoRows, so both names refer to one error.
const Error& ErrNoRows() { return kd::ErrNoRows(); }

Error VariableTypeError(std::string_view expected) {
  return Error("Invalid variable type: " + std::string(expected));
}

// The match is exact and case-sensitive, and the first hit wins: for a join returning id, name,
// id, asking for "id" gives 0.
std::optional<int> RowView::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

RowView::Type RowView::TypeOf(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Type::kInteger;
    case SQLITE_FLOAT:
      return Type::kReal;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}

// SQLite's own coercion applies here and reports no error: NULL reads as 0 and the text "12abc" as
// 12, where ConvertValue would fail.
int64_t RowView::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double RowView::Double(int i) const { return sqlite3_column_double(stmt_, i); }

bool RowView::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

Value RowView::Get(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      // The length comes from SQLite, not from a terminator, so text with embedded zero bytes is
      // kept whole.
      return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      // SQLite returns a null pointer for a zero-length BLOB, and a string must not be built from
      // one.
      return Blob{std::string(bytes != nullptr ? bytes : "",
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))};
    }
    default:
      return nullptr;
  }
}

std::optional<std::string_view> RowView::TextView(int i) const {
  // The type is read before the text, because a conversion by sqlite3_column_text leaves the
  // reported type undefined.
  const int type = sqlite3_column_type(stmt_, i);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return std::nullopt;
  // The text form first: for a BLOB it makes the following byte count that of the text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
  return std::string_view(text != nullptr ? text : "", size);
}

std::optional<std::string> RowView::Text(int i) const {
  // Without this check NULL would come back as an empty string, as the string conversion clears
  // its target.
  if (IsNull(i)) return std::nullopt;
  std::optional<std::string> out;
  out.emplace();
  (void)ConvertValue(Get(i), *out);
  return out;
}

// A missing column gives a null pointer, while an SQL NULL gives a pointer to a Value holding
// nullptr. The pointer refers into values and lasts as long as that vector is unchanged.
const Value* RowValues::Get(std::string_view column) const {
  if (!columns) return nullptr;
  for (size_t i = 0; i < columns->size() && i < values.size(); ++i) {
    if ((*columns)[i] == column) return &values[i];
  }
  return nullptr;
}

// Has no failing path, which is why callers in this file discard its result.
Result<> ConvertValue(const Value& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.clear();
        } else if constexpr (std::is_same_v<T, std::string>) {
          out = v;
        } else if constexpr (std::is_same_v<T, Blob>) {
          out = v.bytes;
        } else {
          out = fmt::format("{}", v);
        }
      },
      value);
  return {};
}

Result<> ConvertValue(const Value& value, int64_t& out) {
  if (const auto* i = std::get_if<int64_t>(&value)) {
    out = *i;
  } else if (const auto* d = std::get_if<double>(&value)) {
    // The fraction is cut off towards zero: 2.9 gives 2 and -2.9 gives -2.
    out = static_cast<int64_t>(*d);
  } else if (std::holds_alternative<std::nullptr_t>(value)) {
    out = 0;
  } else {
    const std::string& text = std::holds_alternative<std::string>(value)
                                  ? std::get<std::string>(value)
                                  : std::get<Blob>(value).bytes;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Parsing stops at the first character that does not fit, so the end is checked too: "42"
    // passes, while "42abc", " 42" and "" fail. With "42abc" out already holds 42, so use it only
    // on success.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Failf("converting {:?} to an integer: invalid syntax", text);
    }
  }
  return {};
}

Result<> ConvertValue(const Value& value, int& out) {
  int64_t wide = 0;
  if (auto r = ConvertValue(value, wide); !r) return r;
  out = static_cast<int>(wide);
  return {};
}

Result<> ConvertValue(const Value& value, double& out) {
  if (const auto* d = std::get_if<double>(&value)) {
    out = *d;
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    out = static_cast<double>(*i);
  } else if (std::holds_alternative<std::nullptr_t>(value)) {
    out = 0;
  } else {
    std::string text;
    (void)ConvertValue(value, text);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Failf("converting {:?} to a number: invalid syntax", text);
    }
  }
  return {};
}

Result<> ConvertValue(const Value& value, bool& out) {
  // Text has its own fixed list: "true" and "1", or "false", "0" and empty. "TRUE" and "2" are
  // errors, although the integer 2 converts to true below.
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (*s == "true" || *s == "1") {
      out = true;
      return {};
    }
    if (*s == "false" || *s == "0" || s->empty()) {
      out = false;
      return {};
    }
    return Failf("converting {:?} to a boolean: invalid syntax", *s);
  }
  int64_t n = 0;
  if (auto r = ConvertValue(value, n); !r) return r;
  out = n != 0;
  return {};
}

Result<> ConvertValue(const Value& value, Value& out) {
  out = value;
  return {};
}

Result<> ConvertValue(const Value& value, std::optional<std::string>& out) {
  if (std::holds_alternative<std::nullptr_t>(value)) {
    out.reset();
    return {};
  }
  out.emplace();
  return ConvertValue(value, *out);
}

Result<> ConvertValue(const Value& value, Blob& out) {
  if (const auto* b = std::get_if<Blob>(&value)) {
    out = *b;
    return {};
  }
  // Other kinds are stored as their text form: the integer 42 becomes the two bytes "42", and NULL
  // becomes an empty blob.
  return ConvertValue(value, out.bytes);
}

}  // namespace kd::dbx
