/*
 * Feeds filter strings to Parse and compares the outcome as text. Render writes the parsed groups
 * back as a filter, ParseToText folds success and failure into one string, and Check compares that
 * string with the expected one, so a single table can mix valid and broken inputs. Where text
 * would hide a detail, such as the join stored on a first item or the operator's enum value, the
 * tests look into the parsed structure itself. The later tests push nesting depth, input size, NUL
 * bytes and random input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fexpr/fexpr.h"

namespace kd::fexpr {
namespace {

// A parsed filter written back as a filter: identifiers and numbers bare, texts in single
// quotes, placeholders as {:name}, calls with their arguments, groups in brackets.
std::string Render(const Token& token) {
  // The output is for comparison and isn't always a valid filter: a quote inside a text is not
  // escaped again, so 'it\'s' comes out as 'it's'.
  switch (token.type) {
    case TokenType::kText:
      return "'" + token.literal + "'";
    case TokenType::kPlaceholder:
      return "{:" + token.literal + "}";
    case TokenType::kFunction: {
      std::string out = token.literal + "(";
      for (size_t i = 0; i < token.meta.size(); ++i) {
        // Arguments are tokens themselves, so a nested call goes through this function again:
        // f(g(1)) renders g(1) first and then wraps it.
        out += (i > 0 ? ", " : "") + Render(token.meta[i]);
      }
      return out + ")";
    }
    case TokenType::kIdentifier:
    case TokenType::kNumber:
      return token.literal;
    default:
      // Other token types aren't expected as operands. Showing the type name in angle brackets
      // makes such a result differ visibly from the wanted text.
      return "<" + std::string(TokenTypeName(token.type)) + ">";
  }
}

// Groups form a flat list in which an item is either a comparison or a nested list, and the nested
// list gets its brackets back here. No precedence is applied: "a = 1 || b = 2 && c = 3" is three
// items side by side, with the joins in source order.
std::string Render(const ExprGroups& groups) {
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    // An item's join is the operator in front of it, so the first item's join has nothing to link
    // and is left out.
    if (i > 0) out += groups[i].join == JoinOp::kAnd ? " && " : " || ";
    if (const auto* expr = std::get_if<Expr>(&groups[i].item)) {
      out +=
          Render(expr->left) + " " + std::string(SignOpText(expr->op)) + " " + Render(expr->right);
    } else {
      out += "(" + Render(std::get<ExprGroups>(groups[i].item)) + ")";
    }
  }
  return out;
}

// The rendered parse, or "error: " and the message.
std::string ParseToText(std::string_view input) {
  Result<ExprGroups> parsed = Parse(input);
  return parsed ? Render(*parsed) : "error: " + parsed.error().Message();
}

// Both fields are std::string rather than C strings because some inputs contain NUL bytes.
struct Case {
  std::string input;
  std::string want;  // the rendered parse or "error: ..."
};

// Quote escapes control and invalid bytes, so a failing input stays readable in the test log.
void Check(const Case& c) { EXPECT_EQ(ParseToText(c.input), c.want) << Quote(c.input); }

Token T(TokenType type, std::string literal) {
  return Token{.type = type, .literal = std::move(literal), .meta = {}};
}

// Compares the structure directly instead of its rendering. It pins down what Render leaves out:
// the first item of a list carries kAnd, in the outer list as well as in the bracketed one. The
// trailing comment leaves no item behind.
TEST(ParserTest, Example) {
  Result<ExprGroups> parsed = Parse("a = 1 && (b ~ 'x' || c > 2) // comment");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const ExprGroups inner = {
      {.join = JoinOp::kAnd,
       .item = Expr{T(TokenType::kIdentifier, "b"), SignOp::kLike, T(TokenType::kText, "x")}},
      {.join = JoinOp::kOr,
       .item = Expr{T(TokenType::kIdentifier, "c"), SignOp::kGt, T(TokenType::kNumber, "2")}},
  };
  const ExprGroups want = {
      {.join = JoinOp::kAnd,
       .item = Expr{T(TokenType::kIdentifier, "a"), SignOp::kEq, T(TokenType::kNumber, "1")}},
      {.join = JoinOp::kAnd, .item = inner},
  };
  EXPECT_EQ(*parsed, want);
}

// Spacing and comments vanish from the result, while brackets survive even when they are
// redundant: "(a = 1)" is a list with one group in it, and "((a = 1))" has two levels. A bracket
// inside a text or a comment doesn't close a group.
TEST(ParserTest, Structure) {
  const Case cases[] = {
      {"a=1", "a = 1"},
      {"a = 1 || b = 2 && c = 3", "a = 1 || b = 2 && c = 3"},
      {"'x' = \"y\" && 1 != -2.5", "'x' = 'y' && 1 != -2.5"},
      {"@request.auth.id != '' && tags:each ?~ 'a'", "@request.auth.id != '' && tags:each ?~ 'a'"},
      {"f(a, 'b', 1) = g()", "f(a, 'b', 1) = g()"},
      {"f(g(h({:p}))) < x", "f(g(h({:p}))) < x"},
      {"{:p} = a || a >= {:max_1}", "{:p} = a || a >= {:max_1}"},
      {"(a = 1)", "(a = 1)"},
      {"((a = 1))", "((a = 1))"},
      {"(a = 1) || (b = 2) && c = 3", "(a = 1) || (b = 2) && c = 3"},
      {"a = 1 || (b = 2 && (c = 3 || d = 4))", "a = 1 || (b = 2 && (c = 3 || d = 4))"},
      {"( a = ')' // why )\n)", "(a = ')')"},
      // Quotes: the other kind freely, the own kind escaped.
      {R"(a = "it's" && b = 'say "hi"' && c = 'it\'s' && d = "\"q\"")",
       R"(a = 'it's' && b = 'say "hi"' && c = 'it's' && d = '"q"')"},
      // Rules written on several lines with CRLF and comments.
      {"// owner only\r\na = 1\r\n&& b = 2 // second\r\n|| c = 3\r\n", "a = 1 && b = 2 || c = 3"},
      {"a = 1 // end", "a = 1"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ParserTest, EveryOperator) {
  // The order has to match the enumerators of SignOp, because the loop casts the array index to
  // the enum. Index 0 is "=", and the operators with a leading '?' fill the second half, from
  // index 8 on.
  const std::string_view texts[] = {"=",  "!=",  "~",  "!~",  "<",  "<=",  ">",  ">=",
                                    "?=", "?!=", "?~", "?!~", "?<", "?<=", "?>", "?>="};
  for (size_t i = 0; i < std::size(texts); ++i) {
    const auto op = static_cast<SignOp>(i);
    EXPECT_EQ(SignOpText(op), texts[i]);
    EXPECT_EQ(ParseSignOp(texts[i]), op);
    EXPECT_EQ(IsAnyOp(op), texts[i].starts_with('?')) << texts[i];
    Result<ExprGroups> parsed = Parse("a " + std::string(texts[i]) + " 1");
    ASSERT_TRUE(parsed) << texts[i];
    EXPECT_EQ(std::get<Expr>(parsed->at(0).item).op, op);
  }
  // Text that is no operator, the empty string included, gives nullopt instead of a fallback
  // operator.
  EXPECT_EQ(ParseSignOp("=="), std::nullopt);
  EXPECT_EQ(ParseSignOp(""), std::nullopt);
}

// The message depends on what was expected at the failing token, and it quotes that token with its
// type. A group is quoted by its content without brackets, so "a = 1 (b = 1)" reports "b = 1"
// (group). Input that ends too early has no token to quote and gets the "incomplete" message.
// Empty brackets count as an empty expression, even after a valid comparison.
TEST(ParserTest, Errors) {
  const Case cases[] = {
      {"", "error: empty filter expression"},
      {" \r\n\t", "error: empty filter expression"},
      {"// only a comment", "error: empty filter expression"},
      {"()", "error: empty filter expression"},
      {"a = 1 && ( )", "error: empty filter expression"},
      {"a", "error: invalid or incomplete filter expression"},
      {"a =", "error: invalid or incomplete filter expression"},
      {"a = 1 &&", "error: invalid or incomplete filter expression"},
      {"(a = 1) ||", "error: invalid or incomplete filter expression"},
      {"(a =)", "error: invalid or incomplete filter expression"},
      {"a = 1 b = 2", R"(error: expected && or ||, got "b" (identifier))"},
      {"(a = 1) 'b'", R"(error: expected && or ||, got "b" (text))"},
      {"= 1",
       R"(error: expected left operand (identifier, function, text or number), got "=" (sign))"},
      {"&& a = 1",
       R"(error: expected left operand (identifier, function, text or number), got "&&" (join))"},
      {"a 1", R"(error: expected a sign operator, got "1" (number))"},
      {"a f()", R"(error: expected a sign operator, got "f" (function))"},
      {"a = =",
       R"(error: expected right operand (identifier, function text or number), got "=" (sign))"},
      {"a = ||",
       R"(error: expected right operand (identifier, function text or number), got "||" (join))"},
      // A group never stands for half a comparison.
      {"a (b = 1)", R"(error: expected a sign operator, got "b = 1" (group))"},
      {"a = (b = 1)",
       R"(error: expected right operand (identifier, function text or number), got "b = 1" (group))"},
      {"a = 1 (b = 1)", R"(error: expected && or ||, got "b = 1" (group))"},
      {"a = 1 && (b = 1)(c = 2)", R"(error: expected && or ||, got "c = 2" (group))"},
      // Errors of groups and of the scanner come back unchanged.
      {"a = 1 && (b = 2 c = 3)", R"(error: expected && or ||, got "c" (identifier))"},
      {"a = 1 && (b = 2", "error: invalid formatted group - missing 1 closing bracket(s)"},
      {"a == 1", R"(error: invalid sign operator "==")"},
      {"a = 1 & b = 2", R"(error: invalid join operator "&")"},
      {"a = 'x", R"(error: invalid quoted text "'x")"},
      {"a = f(a b)", R"(error: expected comma after the last argument in function "f")"},
      {"a = {x}", R"(error: invalid placeholder "{x")"},
      {"a = 1 / 2", "error: invalid comment"},
      {"a = $", R"(error: unexpected character "$")"},
  };
  for (const Case& c : cases) Check(c);
}

// Puts the brackets directly around each other: Nested(2, "a = 1") is "((a = 1))".
std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '(') + std::string(inner) + std::string(depth, ')');
}

// Groups nested after joins: "a = 1 && (a = 1 && (...))".
std::string Chained(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "a = 1 && (";
  // The innermost comparison has no join after it, and one bracket closes for each one opened, so
  // the result is a complete filter at any depth from 0 up.
  return out + "a = 1" + std::string(depth, ')');
}

// Group depth and call depth are counted separately: 32 groups around three nested calls still
// parse, although both limits are reached. The 33rd group fails, and so does a fourth call. Ten
// thousand opening brackets with no closing one report the depth, not the missing brackets.
TEST(ParserTest, NestingLimits) {
  const std::string kTooDeep = "error: max nested groups reached (max: 32)";
  // Each enclosing call puts its own context in front of the inner message, so the text runs from
  // the outermost call "a" down to the argument "d", which is one level too deep.
  const std::string kCallTooDeep =
      R"(error: invalid identifier argument "b" in function "a": invalid identifier argument )"
      R"("c" in function "b": invalid identifier argument "d" in function "c": max nested )"
      R"(function arguments reached (max: 3))";
  const Case cases[] = {
      {Nested(32, "a = 1"), Nested(32, "a = 1")},
      {Nested(33, "a = 1"), kTooDeep},
      {Nested(10000, "a = 1"), kTooDeep},
      {std::string(10000, '('), kTooDeep},
      {"x = 1 && " + Nested(33, "a = 1"), kTooDeep},
      {Chained(32), Chained(32)},
      {Chained(33), kTooDeep},
      {Nested(32, "a(b(c())) = 1"), Nested(32, "a(b(c())) = 1")},
      {"a(b(c(d()))) = 1", kCallTooDeep},
      {Nested(5, "a(b(c(d()))) = 1"), kCallTooDeep},
  };
  for (const Case& c : cases) Check(c);
}

// Most cases stop in the middle of something and must fail. The last one is the exception: "//"
// with nothing behind it is already a complete, empty comment.
TEST(ParserTest, IncompleteInputsFail) {
  // Every operator and every token cut at the end of the input.
  const Case cases[] = {
      {"a = 1 &&", "error: invalid or incomplete filter expression"},
      {"a = 1 ||", "error: invalid or incomplete filter expression"},
      {"a = 1 &", R"(error: invalid join operator "&")"},
      {"a = 1 |", R"(error: invalid join operator "|")"},
      {"a = 1 && (", "error: invalid formatted group - missing 1 closing bracket(s)"},
      {"a = '", R"(error: invalid quoted text "'")"},
      {"a = \"abc", R"(error: invalid quoted text "\"abc")"},
      {"a = 'abc\\'", R"(error: invalid quoted text "'abc\\'")"},
      {"a = f(", R"(error: invalid or incomplete function "f" (expected ')'))"},
      {"a = f(1,", R"(error: invalid or incomplete function "f" (expected ')'))"},
      {"a = {:", R"(error: invalid placeholder "{:")"},
      {"a = {:p", R"(error: invalid placeholder "{:p")"},
      {"a = -", R"(error: invalid number "-")"},
      {"a = 1.", R"(error: invalid number "1.")"},
      {"a.", R"(error: invalid identifier "a.")"},
      {"a = 1 /", "error: invalid comment"},
      {"a = 1 //", "a = 1"},
  };
  for (const Case& c : cases) Check(c);
  // With or without a trailing space the right operand is missing, so white space must not change
  // the message.
  for (std::string_view op : {"=", "!=", "~", "!~", "<", "<=", ">", ">=", "?=", "?!=", "?~", "?!~",
                              "?<", "?<=", "?>", "?>="}) {
    Check({"a " + std::string(op), "error: invalid or incomplete filter expression"});
    Check({"a " + std::string(op) + " ", "error: invalid or incomplete filter expression"});
  }
}

// A NUL byte ends the input, so what follows it can neither repair nor break the filter: "a = 1
// &&" stays incomplete although " b = 2" comes after the NUL. The explicit lengths are needed
// because building a string from a plain literal would stop at the first NUL. Invalid UTF-8 is
// kept inside texts and rejected as an operand.
TEST(ParserTest, NulAndInvalidUtf8) {
  const Case cases[] = {
      {std::string("a = 1\0 && garbage (", 19), "a = 1"},
      {std::string("a = 1 &&\0 b = 2", 15), "error: invalid or incomplete filter expression"},
      {std::string("\0a = 1", 6), "error: empty filter expression"},
      {"a = 1 && \xff", R"(error: unexpected character "\xff")"},
      {"a\xc3 = 1", R"(error: unexpected character "\xc3")"},
      {"a = '\xff\xc3' // \xe2\x82", "a = '\xff\xc3'"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ParserTest, LargeInputs) {
  // A filter of about 1 MiB with one comparison per 9 bytes.
  std::string many;
  // The loop stops at the first multiple of 9 that reaches 1048576 bytes, which is 1048581 after
  // 116509 rounds. With the closing "b = 2" the parse must hold 116510 items.
  size_t count = 0;
  while (many.size() < (1u << 20)) {
    many += "a = 1 && ";
    ++count;
  }
  // Without this last comparison the filter would end in a join and be rejected as incomplete.
  many += "b = 2";
  Result<ExprGroups> parsed = Parse(many);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->size(), count + 1);

  const std::string text(1u << 20, 'x');
  parsed = Parse("a = '" + text + "'");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<Expr>(parsed->at(0).item).right.literal, text);

  // Unterminated texts, groups and calls over the whole input.
  EXPECT_EQ(ParseToText("a = '" + text), "error: invalid quoted text " + Quote("'" + text));
  // These inputs run to the far end before the missing bracket is noticed, whereas the run of
  // closing brackets below fails on its first character.
  EXPECT_EQ(ParseToText("(a = 1 && " + text),
            "error: invalid formatted group - missing 1 closing bracket(s)");
  EXPECT_EQ(ParseToText("f(" + std::string(1u << 20, ' ')),
            R"(error: invalid or incomplete function "f" (expected ')'))");
  EXPECT_EQ(ParseToText(std::string(1u << 20, ')')), R"x(error: unexpected character ")")x");
}

// Cutting a valid filter at any offset with a NUL byte parses like the prefix alone.
TEST(ParserTest, EveryPrefixEqualsTheInputCutByNul) {
  const std::string inputs[] = {
      "a = 1 && (b ~ 'x' || c > 2) // comment",
      "f(g('a\\'b', -1.5), {:p},) ?!= \"it's\"\r\n|| ((x ?>= 10))",
  };
  for (const std::string& input : inputs) {
    // The whole input has to parse first, which shows that failures in the loop come from the cut
    // and not from the input.
    ASSERT_TRUE(Parse(input)) << input;
    // The range includes both ends: cut 0 leaves nothing before the NUL, and the last cut puts the
    // NUL after the complete input.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      const std::string prefix = input.substr(0, cut);
      // Error texts are compared too, so a message may not quote bytes from behind the NUL.
      EXPECT_EQ(ParseToText(prefix + '\0' + input.substr(cut)), ParseToText(prefix)) << cut;
    }
  }
}

// Inputs made of the language's own characters in random order: each must parse or fail
// cleanly (the address and undefined behaviour sanitizers check the rest).
TEST(ParserTest, RandomInputsNeverCrash) {
  static constexpr char kChars[] = "a1_.:@#{}= !<>?~&|(()),'\"\\/-\n\r\t\0\xff\xc3";
  // The alphabet contains a NUL itself, so its length comes from sizeof. Deducing it from the
  // pointer would drop that NUL and the bytes after it. The 1 subtracted is the literal's own
  // terminator.
  constexpr std::string_view kAlphabet(kChars, sizeof(kChars) - 1);
  // A fixed start value gives the same inputs on each run, so a failure can be reproduced.
  uint64_t state = 42;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Unsigned arithmetic wraps without undefined behaviour. The upper 31 bits are used because
    // the low bits of such a generator repeat after short periods.
    return static_cast<size_t>(state >> 33);
  };
  size_t parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 39, so empty inputs occur as well.
    std::string input(next() % 40, ' ');
    for (char& c : input) c = kAlphabet[next() % kAlphabet.size()];
    const Result<ExprGroups> result = Parse(input);
    if (result)
      ++parsed;
    else
      EXPECT_FALSE(result.error().Message().empty());
  }
  // At least one input must have parsed, otherwise the run would have exercised nothing but the
  // error paths.
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace kd::fexpr
