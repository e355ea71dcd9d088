#include "core/db/db_index.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "tools/strings/strings.h"
#include "tools/tokenizer/tokenizer.h"

namespace kd::core {
namespace {

constexpr std::string_view kSpaces = " \t\n\v\f\r";
constexpr std::string_view kNameQuotes = "`\"'[]";
constexpr std::string_view kSpacesAndNameQuotes = " \t\n\v\f\r`\"'[]";

bool IsSpace(char c) { return kSpaces.find(c) != std::string_view::npos; }

std::string_view TrimSet(std::string_view s, std::string_view set) {
  size_t begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

// A name or column without its quoting. When quote characters would be left inside, the outer
// ones belong to an expression (name || 'x') and cutting them would break it, so only white
// space goes.
std::string TrimName(std::string_view s) {
  std::string_view spaced = TrimSet(s, kSpaces);
  std::string_view bare = TrimSet(spaced, kSpacesAndNameQuotes);
  if (bare.find_first_of(kNameQuotes) != std::string_view::npos) return std::string(spaced);
  return std::string(bare);
}

// The closing character of the quoting that c opens, or 0.
char QuoteClose(char c) {
  switch (c) {
    case '`':
    case '"':
    case '\'':
      return c;
    case '[':
      return ']';
    default:
      return 0;
  }
}

// Splits "schema.name" on the dots that are outside quotes, so that "main"."my.idx" has two
// parts.
std::vector<std::string_view> SplitQualifiedName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  char close = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (close) {
      if (name[i] == close) close = 0;
    } else if (name[i] == '.') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    } else {
      close = QuoteClose(name[i]);
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

// Position in s of the ")" that closes a "(" just before s, or npos. Parentheses inside quotes do
// not count, so a WHERE clause with parentheses of its own stays out of the column list.
size_t ClosingParenthesis(std::string_view s) {
  int depth = 1;
  char close = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (close) {
      if (s[i] == close) close = 0;
    } else if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')') {
      if (--depth == 0) return i;
    } else {
      close = QuoteClose(s[i]);
    }
  }
  return std::string_view::npos;
}

bool IsBlank(std::string_view s) { return std::ranges::all_of(s, IsSpace); }

bool IsWord(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string Backticked(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';  // doubled, so that a name cannot end the quoting
    out += c;
  }
  out += '`';
  return out;
}

void AppendColumn(std::string& out, const IndexColumn& column) {
  bool expression =
      column.Name.find('(') != std::string::npos || std::ranges::any_of(column.Name, IsSpace);
  out += expression ? column.Name : Backticked(column.Name);
  if (!column.Collate.empty()) {
    out += " COLLATE ";
    out += IsWord(column.Collate) ? column.Collate : Backticked(column.Collate);
  }
  // Anything but a sort direction would be SQL of its own.
  std::string sort = strings::ToUpperASCII(column.Sort);
  if (sort == "ASC" || sort == "DESC") out += " " + sort;
}

}  // namespace

bool Index::IsValid() const {
  return !IndexName.empty() && !TableName.empty() &&
         std::ranges::any_of(Columns, [](const IndexColumn& c) { return !IsBlank(c.Name); });
}

std::string Index::Build() const {
  if (!IsValid()) return "";
  std::vector<const IndexColumn*> columns;
  for (const IndexColumn& column : Columns) {
    if (!IsBlank(column.Name)) columns.push_back(&column);
  }
  const bool multiline = columns.size() > 1;

  std::string out = "CREATE ";
  if (Unique) out += "UNIQUE ";
  out += "INDEX ";
  if (Optional) out += "IF NOT EXISTS ";
  if (!SchemaName.empty()) out += Backticked(SchemaName) + ".";
  out += Backticked(IndexName) + " ON " + Backticked(TableName) + " (";
  if (multiline) out += "\n  ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ",\n  ";
    AppendColumn(out, *columns[i]);
  }
  if (multiline) out += "\n";
  out += ")";
  if (!Where.empty()) out += " WHERE " + Where;
  return out;
}

Index ParseIndex(std::string_view createIndexSql) {
  // A name is a run of quoted parts and other characters up to white space or "(".
  static const std::string kName = R"((?:`[^`]*`|"[^"]*"|'[^']*'|\[[^\]]*\]|[^\s(`"'\[])+)";
  // Everything after the "(" that opens the column list is taken whole: where the list ends is
  // found by counting parentheses, which a regular expression cannot do.
  static const RE2 kHead(R"((?is)\s*create\s+(unique\s+)?index\b\s*(if\s+not\s+exists\b\s*)?()" +
                         kName + R"()\s*\bon\b\s*()" + kName + R"()\s*\((.*))");
  static const RE2 kTail(R"((?is)\s*(?:where\b\s*(.+?))?\s*;?\s*)");
  static const RE2 kColumn(R"((?is)(.*?)(?:\s+collate\s+(\w+))?(?:\s+(asc|desc))?)");

  re2::StringPiece unique, optional, name, table, rest, where;
  if (!RE2::FullMatch(createIndexSql, kHead, &unique, &optional, &name, &table, &rest)) return {};
  std::string_view after_open(rest);
  size_t close = ClosingParenthesis(after_open);
  if (close == std::string_view::npos) return {};
  if (!RE2::FullMatch(after_open.substr(close + 1), kTail, &where)) return {};

  std::string_view list = after_open.substr(0, close);
  auto items = tokenizer::Tokenizer(list).ScanAll();
  if (!items) return {};

  Index index;
  index.Unique = !unique.empty();
  index.Optional = !optional.empty();
  std::vector<std::string_view> name_parts = SplitQualifiedName(name);
  if (name_parts.size() == 2) {
    index.SchemaName = TrimName(name_parts[0]);
    index.IndexName = TrimName(name_parts[1]);
  } else {
    index.IndexName = TrimName(name_parts[0]);
  }
  index.TableName = TrimName(table);
  for (const std::string& item : *items) {
    re2::StringPiece column, collate, sort;
    if (!RE2::FullMatch(item, kColumn, &column, &collate, &sort)) continue;
    std::string column_name = TrimName(column);
    if (column_name.empty()) continue;
    index.Columns.push_back(
        {std::move(column_name), std::string(collate), strings::ToUpperASCII(sort)});
  }
  index.Where = std::string(TrimSet(where, kSpaces));
  return index;
}

std::optional<Index> FindSingleColumnUniqueIndex(const std::vector<std::string>& indexes,
                                                 std::string_view column) {
  for (const std::string& sql : indexes) {
    Index index = ParseIndex(sql);
    if (index.Unique && index.Columns.size() == 1 &&
        strings::EqualFoldASCII(index.Columns[0].Name, column)) {
      return index;
    }
  }
  return std::nullopt;
}

std::string JSONExtract(std::string_view column, std::string_view path) {
  std::string p = path.starts_with('[') ? "" : ".";
  // The path is written inside a string literal: a quote in it must not end the literal.
  for (char c : path) {
    if (c == '\'') p += '\'';
    p += c;
  }
  return fmt::format(
      "(CASE WHEN json_valid([[{0}]]) THEN JSON_EXTRACT([[{0}]], '${1}') "
      "ELSE JSON_EXTRACT(json_object('kd', [[{0}]]), '$.kd{1}') END)",
      column, p);
}

}  // namespace kd::core
