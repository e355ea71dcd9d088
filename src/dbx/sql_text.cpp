/*
 * Translates the marker syntax of queries into SQL for the driver, and renders the same text with
 * its values for the log. ProcessSQL makes one pass, quoting names through the dialect and
 * swapping each value marker for a placeholder whose name it records in order. CachedProcessSQL
 * keeps those results per thread, and LogSQL works from the unprocessed text instead.
 */
#include "dbx/sql_text.h"

#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

namespace kd::dbx {
namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return IsWordChar(c) || c == '-' || c == '.' || c == ' '; }

// Length of a {:name} starting at sql[i], or 0 when there is none.
size_t ParamLength(std::string_view sql, size_t i) {
  // Needs i to be at most sql.size(), as compare throws beyond that; a marker cut off by the end
  // of the text simply does not match.
  if (sql.compare(i, 2, "{:") != 0) return 0;
  size_t j = i + 2;
  while (j < sql.size() && IsWordChar(sql[j])) ++j;
  // Rejects an empty name, an unclosed marker and a foreign character. For "{:id}" at 0, j stops
  // at 4 and the length is 5.
  if (j == i + 2 || j >= sql.size() || sql[j] != '}') return 0;
  return j + 1 - i;
}

// Length of a {{name}} or [[name]] starting at sql[i], or 0.
size_t NameLength(std::string_view sql, size_t i, std::string_view open, std::string_view close) {
  if (sql.compare(i, 2, open) != 0) return 0;
  size_t j = i + 2;
  while (j < sql.size() && IsNameChar(sql[j])) ++j;
  // For "{{user}}" at 0, j stops at 6 and the length is 8. A single closing brace does not count.
  if (j == i + 2 || sql.compare(j, 2, close) != 0) return 0;
  return j + 2 - i;
}

}  // namespace

std::string ValueLogText(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Dialect::Quote(v);
        } else if constexpr (std::is_same_v<T, Blob>) {
          // Two hex digits per byte: the bytes 1 and 255 give 0x01ff.
          std::string out = "0x";
          for (unsigned char c : v.bytes) out += fmt::format("{:02x}", c);
          return out;
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

ProcessedSQL ProcessSQL(std::string_view sql, const Dialect& dialect) {
  ProcessedSQL out;
  out.sql.reserve(sql.size() + 16);
  size_t i = 0;
  while (i < sql.size()) {
    // Copy plain text in one piece up to the next possible marker.
    size_t next = sql.find_first_of("{[", i);
    if (next == std::string_view::npos) {
      out.sql.append(sql.substr(i));
      break;
    }
    out.sql.append(sql.substr(i, next - i));
    i = next;
    if (size_t n = ParamLength(sql, i)) {
      // One entry per occurrence, in text order, because placeholders are positional: a name used
      // twice is listed twice. The 3 taken off is "{:" and "}".
      out.placeholders.emplace_back(sql.substr(i + 2, n - 3));
      out.sql += dialect.Placeholder();
      i += n;
    } else if (size_t t = NameLength(sql, i, "{{", "}}")) {
      out.sql += dialect.QuoteTableName(sql.substr(i + 2, t - 4));
      i += t;
    } else if (size_t c = NameLength(sql, i, "[[", "]]")) {
      out.sql += dialect.QuoteColumnName(sql.substr(i + 2, c - 4));
      i += c;
    } else {
      // Not a marker here, so copy one character and try again from the next. This guarantees
      // progress, and in "{{{users}}}" it lets the marker at the second brace be found.
      out.sql += sql[i++];
    }
  }
  return out;
}

std::shared_ptr<const ProcessedSQL> CachedProcessSQL(std::string_view sql,
                                                     const Dialect& dialect) {
  // The transparent hash, with std::equal_to<>, lets find take the string_view directly, so a hit
  // builds no std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Cache =
      std::unordered_map<std::string, std::shared_ptr<const ProcessedSQL>, Hash, std::equal_to<>>;
  static constexpr size_t kMaxEntries = 512;
  // One cache per dialect and thread: no lock on the hot path.
  thread_local Cache sqlite_cache, standard_cache;
  // The cache is chosen by IsSQLite() alone, so dialects that agree on it must also quote and
  // place placeholders alike.
  Cache& cache = dialect.IsSQLite() ? sqlite_cache : standard_cache;

  if (auto it = cache.find(sql); it != cache.end()) return it->second;
  auto processed = std::make_shared<const ProcessedSQL>(ProcessSQL(sql, dialect));
  // A full cache is emptied at once, which bounds it without tracking use. Results already handed
  // out survive, as their holders share ownership.
  if (cache.size() >= kMaxEntries) cache.clear();
  cache.emplace(std::string(sql), processed);
  return processed;
}

std::string LogSQL(std::string_view sql, const Params& params,
                   const std::function<bool(const std::string&)>& is_secret) {
  std::string out;
  out.reserve(sql.size());
  for (size_t i = 0; i < sql.size();) {
    size_t n = ParamLength(sql, i);
    if (n == 0) {
      out += sql[i++];
      continue;
    }
    std::string name(sql.substr(i + 2, n - 3));
    auto it = params.find(name);
    // A parameter without a value keeps its marker in the log, whether or not it is secret.
    if (it == params.end()) {
      out.append(sql.substr(i, n));
    } else if (is_secret && is_secret(name)) {
      out += kSecretMask;
    } else {
      out += ValueLogText(it->second);
    }
    // Moves on in the source text, so a value that itself contains "{:x}" is not expanded.
    i += n;
  }
  return out;
}

}  // namespace kd::dbx
