/*
 * Wraps names in a backtick for SQLite or a double quote otherwise, and turns text into SQL string
 * literals. Dotted names are split and handed part by part to the simple quoting methods, while
 * text that looks like an expression passes through unchanged. Both dialects are function-local
 * statics, so references to them outlive the queries that hold them.
 */
#include "dbx/dialect.h"

namespace kd::dbx {

const Dialect& Dialect::SQLite() {
  static const Dialect sqlite(true);
  return sqlite;
}

const Dialect& Dialect::ForDriver(std::string_view driver) {
  static const Dialect standard(false);
  return driver == "sqlite" || driver == "sqlite3" ? SQLite() : standard;
}

std::string Dialect::Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string Dialect::QuoteSimpleTableName(std::string_view name) const {
  char q = sqlite_ ? '`' : '"';
  // A name that already holds the quote character is returned as is, so quoting a quoted name
  // again changes nothing.
  if (name.find(q) != std::string_view::npos) return std::string(name);
  std::string out;
  out.reserve(name.size() + 2);
  out.append(1, q).append(name).append(1, q);
  return out;
}

std::string Dialect::QuoteSimpleColumnName(std::string_view name) const {
  if (name == "*") return "*";
  return QuoteSimpleTableName(name);
}

std::string Dialect::QuoteTableName(std::string_view name) const {
  if (name.find('(') != std::string_view::npos || name.find("{{") != std::string_view::npos) {
    return std::string(name);
  }
  if (name.find('.') == std::string_view::npos) return QuoteSimpleTableName(name);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // For the last part dot is npos, and substr cuts the oversized length back to the rest of the
    // name.
    out += QuoteSimpleTableName(name.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

std::string Dialect::QuoteColumnName(std::string_view name) const {
  if (name.find('(') != std::string_view::npos || name.find("{{") != std::string_view::npos ||
      name.find("[[") != std::string_view::npos) {
    return std::string(name);
  }
  // The last dot parts column from table: "main.users.id" is split into "main.users" and "id", and
  // "u.*" keeps its star bare.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return QuoteSimpleColumnName(name);
  return QuoteTableName(name.substr(0, dot)) + "." + QuoteSimpleColumnName(name.substr(dot + 1));
}

}  // namespace kd::dbx
