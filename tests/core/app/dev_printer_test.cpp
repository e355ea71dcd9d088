/*
 * Checks how SQL is rewritten for printing: {{table}} and [[column]] marks become backtick quotes,
 * a dot splits a name into two quoted parts, <nil> becomes NULL, and text inside single or double
 * quotes keeps its marks.
 */
#include "core/app/dev_printer.h"

#include <gtest/gtest.h>

namespace kd::core {
namespace {

TEST(DevPrinterTest, FormatsQuotedNames) {
  struct Case {
    std::string sql, want;
  };
  const std::vector<Case> cases = {
      {"SELECT {{posts}}.* FROM {{posts}} WHERE [[id]]={:id}",
       "SELECT `posts`.* FROM `posts` WHERE `id`={:id}"},
      {"SELECT [[p.title]], {{main.posts}} FROM x", "SELECT `p`.`title`, `main`.`posts` FROM x"},
      {"SELECT * FROM t WHERE a = '{{literal}}' AND b = \"[[kept]]\"",
       "SELECT * FROM t WHERE a = '{{literal}}' AND b = \"[[kept]]\""},
      {"UPDATE t SET x=<nil>", "UPDATE t SET x=NULL"},
      {"SELECT 1", "SELECT 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDevStatement(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace kd::core
