/*
 * Feeds YesNoPrompt from a string stream and compares both its answer and everything it printed.
 * Each row gets new streams, so no input is carried over.
 */
#include "tools/osutils/prompt.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kd::osutils {
namespace {

TEST(YesNoPromptTest, Answers) {
  struct Case {
    std::string input;
    bool fallback;
    bool want;
    // How often the question is printed: once, plus once for each line that is not understood.
    // "ye", "nope", "n" gives 3.
    int prompts;
  };
  const Case cases[] = {
      {"", true, true, 1},  // end of input
      {"", false, false, 1},
      {"\n", true, true, 1},
      {"  \t\n", false, false, 1},
      {"y\n", false, true, 1},
      {"  YES \n", false, true, 1},
      {"n\n", true, false, 1},
      {"No\r\n", true, false, 1},
      {"maybe\nyes\n", false, true, 2},
      {"ye\nnope\nn\n", true, false, 3},
      {"maybe", true, true, 2},  // asked again, then the input ends
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(YesNoPrompt("Continue?", c.fallback, in, out), c.want) << c.input;
    // The capital letter marks the answer that an empty line or the end of input selects.
    std::string prompt = c.fallback ? "Continue? (Y/n) " : "Continue? (y/N) ";
    std::string want_out;
    for (int i = 0; i < c.prompts; ++i) want_out += prompt;
    EXPECT_EQ(out.str(), want_out) << c.input;
  }
}

}  // namespace
}  // namespace kd::osutils
