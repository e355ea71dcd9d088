/*
 * Runs four text functions over tables of input and expected output, one table per test. The tests
 * share the Case type but no state, so rows and tests may be added or reordered freely. A mismatch
 * is reported with its input and the loop goes on, so one run shows every failing row.
 */
#include "tools/inflector/inflector.h"

#include <gtest/gtest.h>

namespace kd::inflector {
namespace {

// Both views point into string literals, which live as long as the program. A row built from a
// temporary std::string would leave them dangling.
struct Case {
  std::string_view input;
  std::string_view want;
};

TEST(InflectorTest, UcFirst) {
  const Case cases[] = {
      {"", ""},
      {" ", " "},
      {"hello world", "Hello world"},
      {"Hello", "Hello"},
      {"1abc", "1abc"},
      {"élan", "Élan"},        // Latin-1
      {"ÿ", "Ÿ"},              // upper case outside Latin-1
      {"łódź", "Łódź"},        // Latin Extended-A
      {"ωmega", "Ωmega"},      // Greek
      {"ςx", "Σx"},            // final sigma
      {"жук", "Жук"},          // Cyrillic
      {"ßx", "ßx"},            // no one-character upper case
      {"日本", "日本"},        // no case
      {"\377abc", "\377abc"},  // invalid UTF-8 is kept
  };
  for (const auto& c : cases) EXPECT_EQ(UcFirst(c.input), c.want) << c.input;
}

TEST(InflectorTest, Columnify) {
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a.b_c*d-e@f#1", "a.b_c*d-e@f#1"},
      {" a b\tc ", "abc"},
      {"(x)'; DROP--", "xDROP--"},
      {"név", "nv"},  // non-ASCII characters go whole, never a partial sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Columnify(c.input), c.want) << c.input;
}

// Blank input has to stay empty and not become a lone full stop. Otherwise outer white space goes,
// the first letter is raised and a full stop is added, unless the text already ends in ".", "?" or
// "!".
TEST(InflectorTest, Sentenize) {
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"\xc2\xa0\t\n", ""},  // non-breaking space counts as white space
      {"hi", "Hi."},
      {"  hello world ", "Hello world."},
      {"done.", "Done."},
      {"what?", "What?"},
      {"wow!", "Wow!"},
      {"élan\u3000", "Élan."},
  };
  for (const auto& c : cases) EXPECT_EQ(Sentenize(c.input), c.want) << c.input;
}

// A capital starts a new word after a small letter or a digit, as in "a1B2" to "a1_b2", but not
// after another capital: "XMLHttp" stays one word, "xmlhttp". Runs of separators shrink to one
// underscore, and none is left at either end.
TEST(InflectorTest, Snakecase) {
  const Case cases[] = {
      {"", ""},
      {" -_ ", ""},
      {"ContentType", "content_type"},
      {"X-Forwarded-For", "x_forwarded_for"},
      {"helloWorld", "hello_world"},
      {"hello_world", "hello_world"},
      {"__hello__World__", "hello_world"},
      {"XMLHttpRequest", "xmlhttp_request"},
      {"a1B2", "a1_b2"},
      {"one two  three", "one_two_three"},
      {"caféBar", "caf_bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(Snakecase(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace kd::inflector
