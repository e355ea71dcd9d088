/*
 * Turns the SQL of the main database into readable console lines: PrintDevStatement, called by the
 * query observers, adds the run time to what FormatDevStatement returns.
 */
#include "core/app/dev_printer.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>

#include "tools/osutils/terminal.h"

namespace kd::core {

std::string FormatDevStatement(std::string_view sql) {
  // Applied in this order: qualified names first, so that their dot is kept between the quotes.
  static const RE2 kQualifiedColumn(R"(\[\[([^\[\]\{\}\.]+)\.([^\[\]\{\}\.]+)\]\])");
  static const RE2 kQualifiedTable(R"(\{\{([^\[\]\{\}\.]+)\.([^\[\]\{\}\.]+)\}\})");
  // The four patterns from here on also take the neighbouring character, which \1 puts back, so
  // braces right beside a quote mark stay as they are. "FROM {{users}} WHERE" becomes "FROM
  // `users` WHERE".
  static const RE2 kTableOpen(R"(([^'"])\{\{)");
  static const RE2 kTableClose(R"(\}\}([^'"]))");
  static const RE2 kColumnOpen(R"(([^'"])\[\[)");
  static const RE2 kColumnClose(R"(\]\]([^'"]))");
  static const RE2 kNil(R"(<nil>)");

  std::string out(sql);
  RE2::GlobalReplace(&out, kQualifiedColumn, R"(`\1`.`\2`)");
  RE2::GlobalReplace(&out, kQualifiedTable, R"(`\1`.`\2`)");
  RE2::GlobalReplace(&out, kTableOpen, R"(\1`)");
  RE2::GlobalReplace(&out, kTableClose, R"(`\1)");
  RE2::GlobalReplace(&out, kColumnOpen, R"(\1`)");
  RE2::GlobalReplace(&out, kColumnClose, R"(`\1)");
  RE2::GlobalReplace(&out, kNil, "NULL");
  return out;
}

void PrintDevStatement(std::chrono::nanoseconds elapsed, std::string_view sql) {
  double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  osutils::PrintColored(stdout, fmt::format("[{:.2f}ms] {}\n", ms, FormatDevStatement(sql)),
                        osutils::kGrey);
}

}  // namespace kd::core
