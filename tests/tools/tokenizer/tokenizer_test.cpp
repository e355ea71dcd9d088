/*
 * Checks how a tokenizer splits text at separators while quotes and parentheses shield the
 * separators inside them. Most inputs are table rows run through a helper that scans them once
 * from a string view and once from a stream, so both sources must give the same tokens or the same
 * error. The remaining tests cover scanning token by token, input longer than the read buffer, and
 * options set by chained calls.
 */
#include "tools/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kd::tokenizer {
namespace {

using Strings = std::vector<std::string>;

struct Case {
  std::string input;
  Options options;
  Strings want;
};

// Every input is read both from a text and from a stream.
template <class F>
void ForBothSources(const std::string& input, const Options& options, F&& check) {
  // The two tokenizers need separate sources, because scanning consumes the stream.
  std::istringstream stream(input);
  Tokenizer from_text(std::string_view(input), options);
  Tokenizer from_stream(stream, options);
  check(from_text.ScanAll());
  check(from_stream.ScanAll());
}

void Check(const Case& c) {
  ForBothSources(c.input, c.options, [&](const Result<Strings>& tokens) {
    // A failed ASSERT leaves only this lambda, so the second source and the later rows still run.
    ASSERT_TRUE(tokens) << c.input << ": " << tokens.error().Message();
    EXPECT_EQ(*tokens, c.want) << c.input;
  });
}

TEST(TokenizerTest, Splitting) {
  // Pieces are trimmed and then dropped if empty, so " , ," gives no tokens. Setting separators
  // replaces the default comma: with only ";" set, "b,c" stays whole.
  const Case cases[] = {
      {"", {}, {}},
      {"a, (b, c), 'd,e'", {}, {"a", "(b, c)", "'d,e'"}},
      {"a,b,,c,", {}, {"a", "b", "c"}},
      {" , ,", {}, {}},
      {"a;b,c", {.separators = {U';'}}, {"a", "b,c"}},
      {"a b,c", {.separators = {U',', U' '}}, {"a", "b", "c"}},
      {"a\u00a0b", {.separators = {U'\u00a0'}}, {"a", "b"}},
      {"no separators", {.separators = {}}, {"no separators"}},
      // Invalid UTF-8 passes through unchanged.
      {"\xff,\xe2\x82", {}, {"\xff", "\xe2\x82"}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(TokenizerTest, Options) {
  // An empty piece counts only if a separator ends it: "a,,b, ," gives four tokens and nothing
  // after its last comma, while ",a" starts with an empty one. A kept separator shields the space
  // before it from trimming, so " b ," becomes "b ,". Ignoring parentheses lets commas inside them
  // split, but quotes still protect theirs.
  const Case cases[] = {
      {"a,,b, ,", {.keep_empty_tokens = true}, {"a", "", "b", ""}},
      {",a", {.keep_empty_tokens = true}, {"", "a"}},
      {"a, b ,c", {.keep_separator = true}, {"a,", "b ,", "c"}},
      // A separator is never trimmed, even a white-space one.
      {"a  b ", {.separators = {U' '}, .keep_separator = true}, {"a ", " ", "b "}},
      {"a\nb \n", {.separators = {U'\n'}, .keep_separator = true}, {"a\n", "b \n"}},
      {"a b\t\n c", {.separators = {U'\n'}}, {"a b", "c"}},
      {"(a,b),c", {.ignore_parenthesis = true}, {"(a", "b)", "c"}},
      {"f(a,(b),c", {.ignore_parenthesis = true}, {"f(a", "(b)", "c"}},
      {"'(a,b)',c", {.ignore_parenthesis = true}, {"'(a,b)'", "c"}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(TokenizerTest, QuotesParenthesesAndEscapes) {
  // Inside a quote, parentheses and the other quote characters are plain text, so the ")" in (a,
  // ")", b) doesn't close the group. Parentheses nest, and a backslash takes away the special
  // meaning of the quote or parenthesis after it: \(a,b opens nothing and splits at the comma.
  // Backslashes themselves stay in the token.
  const Case cases[] = {
      {R"x("a,b",'c,d',`e,f`)x", {}, {R"x("a,b")x", "'c,d'", "`e,f`"}},
      {R"x("it's, ok",x)x", {}, {R"x("it's, ok")x", "x"}},
      {R"x('say "hi", `x`',y)x", {}, {R"x('say "hi", `x`')x", "y"}},
      {R"x((a, ")", b),c)x", {}, {R"x((a, ")", b))x", "c"}},
      {"f(g(a,b),c),d", {}, {"f(g(a,b),c)", "d"}},
      {"a),b", {}, {"a)", "b"}},  // a stray ")" is plain text
      {R"x(\(a,b)x", {}, {R"x(\(a)x", "b"}},
      {R"x('a\',b',c)x", {}, {R"x('a\',b')x", "c"}},
      {R"x('a\\',b)x", {}, {R"x('a\\')x", "b"}},  // an escaped backslash escapes nothing
      {R"x(a\,b)x", {}, {R"x(a\)x", "b"}},        // separators are not escaped
  };
  for (const auto& c : cases) Check(c);
}

TEST(TokenizerTest, UnbalancedInput) {
  struct ErrorCase {
    std::string input;
    std::string quoted;  // the text read, as shown in the message
  };
  // The message quotes only the unfinished token, not those before it: "a,(b,c" reports "(b,c". In
  // the row "a) an open quote makes the parenthesis plain text, so the quote is what is left
  // unclosed.
  const ErrorCase cases[] = {
      {"a,(b,c", R"x("(b,c")x"},
      {"'a,b", R"x("'a,b")x"},
      {"x,`a(", R"x("`a(")x"},
      {"\"a)", R"x("\"a)")x"},
      {"(\\)", R"x("(\\)")x"},  // the escaped ")" does not close
      // Control characters, bytes that are not UTF-8 and invisible characters are escaped.
      {"(a\t\n\x01\xff\u00a0é", R"x("(a\t\n\x01\xff\u00a0é")x"},
  };
  for (const auto& c : cases) {
    ForBothSources(c.input, {}, [&](const Result<Strings>& tokens) {
      ASSERT_FALSE(tokens) << c.input;
      EXPECT_EQ(tokens.error().Message(),
                "unbalanced parenthesis or quoted expression: " + c.quoted);
    });
  }
}

TEST(TokenizerTest, TrimsOnlyItsWhiteSpaceSet) {
  // The trimmed set includes U+0085 and U+00A0 besides the ASCII white space, but not U+2003.
  // Quotes end the trimming, so spaces inside them survive.
  const Case cases[] = {
      {"\t a \n,\v\f\rb\r ", {}, {"a", "b"}},
      {"\u00a0a\u00a0,\u0085b\u0085", {}, {"a", "b"}},
      {"\u2003a", {}, {"\u2003a"}},  // other white space is kept
      {"' a '", {}, {"' a '"}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(TokenizerTest, ScanStopsAtErrorAfterGoodTokens) {
  Tokenizer t("a, (b");
  auto first = t.Scan();
  // Two layers are tested: the outer result says whether scanning failed, the inner one whether
  // there was a token.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "a");
  auto second = t.Scan();
  ASSERT_FALSE(second);
  // The space before "(b" shows that the error carries the text as read, before trimming.
  EXPECT_EQ(second.error().Message(), R"x(unbalanced parenthesis or quoted expression: " (b")x");
}

TEST(TokenizerTest, StreamLongerThanBuffer) {
  // Characters split across buffer refills, a quoted part spanning them, and many tokens.
  std::string first(Tokenizer::kBufferSize - 1, 'x');
  // The first character after the run of x takes two bytes, so its first byte lands in the last
  // place of the buffer and its second needs a refill.
  std::string input = first + "\xc3\xa9,'" + std::string(5000, ',') + "'," + "\xc2\xa0" + "y";
  for (int i = 0; i < 3000; ++i) input += ",t" + std::to_string(i);
  std::istringstream stream(input);
  auto tokens = Tokenizer(stream).ScanAll();
  ASSERT_TRUE(tokens);
  // The long first token, the quoted commas and "y" make three, followed by t0 to t2999.
  ASSERT_EQ(tokens->size(), 3003u);
  EXPECT_EQ((*tokens)[0], first + "\xc3\xa9");
  EXPECT_EQ((*tokens)[1], "'" + std::string(5000, ',') + "'");
  EXPECT_EQ((*tokens)[2], "y");
  EXPECT_EQ(tokens->back(), "t2999");
}

TEST(TokenizerTest, SettersChangeOptions) {
  auto tokens = Tokenizer("(a b),c")
                    .Separators({U' ', U','})
                    .IgnoreParenthesis(true)
                    .KeepSeparator(true)
                    .KeepEmptyTokens(true)
                    .ScanAll();
  ASSERT_TRUE(tokens);
  // With parentheses ignored, the space splits "(a b)" and stays on the first piece. No piece is
  // empty here, so keeping empty tokens adds nothing.
  EXPECT_EQ(*tokens, (Strings{"(a ", "b),", "c"}));
}

}  // namespace
}  // namespace kd::tokenizer
