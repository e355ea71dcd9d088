/*
 * Checks the token sequence the scanner produces, one kind of token per table. ScanAll calls Scan
 * until it sees the end or the first error and returns the tokens gathered so far with the
 * message; Check compares both parts, so a case can expect good tokens followed by a failure. Call
 * arguments sit inside the function token, while a group stays one token with its raw text.
 * PrintTo stands outside the unnamed namespace because GoogleTest finds it through the namespace
 * of Token. The closing tests cover NUL bytes, repeated calls at the end, and the quoting used in
 * messages.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fexpr/fexpr.h"

namespace kd::fexpr {

// Failures show tokens as their type and literal.
void PrintTo(const Token& token, std::ostream* out) {
  *out << TokenTypeName(token.type) << ":" << Quote(token.literal);
  // A call without arguments stops here and prints like a plain token. With arguments, f(a) prints
  // as function:"f"(identifier:"a" ), including the space after the last argument.
  if (token.meta.empty()) return;
  *out << "(";
  for (const Token& argument : token.meta) {
    PrintTo(argument, out);
    *out << " ";
  }
  *out << ")";
}

namespace {

using Tokens = std::vector<Token>;
using enum TokenType;

Token T(TokenType type, std::string literal) {
  return Token{.type = type, .literal = std::move(literal), .meta = {}};
}
// The arguments go into meta as tokens of their own. Commas, white space and comments between them
// are not part of the expected list.
Token Fn(std::string name, Tokens args) {
  return Token{.type = kFunction, .literal = std::move(name), .meta = std::move(args)};
}

// Tokens read before a failure are kept: "a /b" gives the identifier, the space and then the error
// "invalid comment".
struct Scanned {
  Tokens tokens;      // up to the end or the first failure
  std::string error;  // empty when the input scanned to the end
};

Scanned ScanAll(std::string_view input) {
  Scanner scanner(input);
  Scanned out;
  // Every token consumes at least one byte, so the end comes within size + 1 calls.
  for (size_t i = 0; i <= input.size(); ++i) {
    Result<Token> token = scanner.Scan();
    if (!token) {
      out.error = token.error().Message();
      return out;
    }
    // The end token is not stored, so expected lists leave it out and an empty input expects an
    // empty list.
    if (token->type == kEOF) return out;
    out.tokens.push_back(std::move(*token));
  }
  // Reached only when size + 1 calls brought neither the end nor an error, which means a token
  // consumed nothing. The bounded loop turns that into a test failure instead of a hang.
  ADD_FAILURE() << "no end of input after " << input.size() + 1 << " tokens: " << input;
  return out;
}

// An empty error means the input must scan to its end. Otherwise the tokens are those expected
// before the failure.
struct Case {
  std::string input;
  Tokens tokens;
  std::string error;
};

// Both parts are checked without stopping, so a mismatch in the error still shows which tokens
// were read.
void Check(const Case& c) {
  const Scanned got = ScanAll(c.input);
  EXPECT_EQ(got.error, c.error) << Quote(c.input);
  EXPECT_EQ(got.tokens, c.tokens) << Quote(c.input);
}

// A run of spaces, tabs and line breaks becomes one token with its exact characters. A comment
// ends before the line feed and is trimmed: "// a note \r\nx" gives "a note", the carriage return
// goes with the trimming, and "\n" follows as white space. A second "//" inside a comment is
// ordinary text.
TEST(ScannerTest, SpaceAndComments) {
  const Case cases[] = {
      {"", {}, ""},
      {" \t\r\n", {T(kWhitespace, " \t\r\n")}, ""},
      {"// a note \r\nx", {T(kComment, "a note"), T(kWhitespace, "\n"), T(kIdentifier, "x")}, ""},
      {"//", {T(kComment, "")}, ""},
      {"//x//y", {T(kComment, "x//y")}, ""},
      {"a//b", {T(kIdentifier, "a"), T(kComment, "b")}, ""},
      {"/", {}, "invalid comment"},
      {"a /b", {T(kIdentifier, "a"), T(kWhitespace, " ")}, "invalid comment"},
      // Other white space is not white space here.
      {"\v", {}, R"(unexpected character "\v")"},
      {"\u00a0", {}, R"(unexpected character "\u00a0")"},
  };
  for (const Case& c : cases) Check(c);
}

// An identifier may contain '.' and ':' but not end with them, and '#' can only start one, so
// "a#b" is two tokens. A lone "_" is rejected while "__" is accepted. A minus belongs to the
// number after it: "1-2" gives 1 and -2, with no subtraction. "1.2.3" is rejected as a whole
// instead of being split after "1.2".
TEST(ScannerTest, IdentifiersAndNumbers) {
  const Case cases[] = {
      {"a", {T(kIdentifier, "a")}, ""},
      {"_a1", {T(kIdentifier, "_a1")}, ""},
      {"@request.auth.id", {T(kIdentifier, "@request.auth.id")}, ""},
      {"#tag", {T(kIdentifier, "#tag")}, ""},
      {"tags:each.name:lower", {T(kIdentifier, "tags:each.name:lower")}, ""},
      {"__", {T(kIdentifier, "__")}, ""},
      {"a#b", {T(kIdentifier, "a"), T(kIdentifier, "#b")}, ""},
      {"a.", {}, R"(invalid identifier "a.")"},
      {"a:", {}, R"(invalid identifier "a:")"},
      {"#", {}, R"(invalid identifier "#")"},
      {"@", {}, R"(invalid identifier "@")"},
      {"_", {}, R"(invalid identifier "_")"},
      {"@.", {}, R"(invalid identifier "@.")"},
      {"1", {T(kNumber, "1")}, ""},
      {"-12.50", {T(kNumber, "-12.50")}, ""},
      {"0.5x", {T(kNumber, "0.5"), T(kIdentifier, "x")}, ""},
      {"1-2", {T(kNumber, "1"), T(kNumber, "-2")}, ""},
      {"-", {}, R"(invalid number "-")"},
      {"--1", {}, R"(invalid number "-")"},
      {"1.", {}, R"(invalid number "1.")"},
      {"-.5", {}, R"(invalid number "-.5")"},
      {"1.2.3", {}, R"(invalid number "1.2.3")"},
      {".5", {}, R"(unexpected character ".")"},
  };
  for (const Case& c : cases) Check(c);
}

// A backslash matters only before the text's own quote, where it is removed; elsewhere it stays in
// the literal. Two backslashes do not cancel each other: in 'a\\' the final quote still follows a
// backslash, counts as escaped, and leaves the text open.
TEST(ScannerTest, Texts) {
  const Case cases[] = {
      {"'abc'", {T(kText, "abc")}, ""},
      {R"("abc")", {T(kText, "abc")}, ""},
      {"''", {T(kText, "")}, ""},
      // The other quote kind is free; the own kind only escaped, and only its backslash goes.
      {R"('say "hi"')", {T(kText, R"(say "hi")")}, ""},
      {R"("it's")", {T(kText, "it's")}, ""},
      {R"('it\'s')", {T(kText, "it's")}, ""},
      {R"("a\"b\"")", {T(kText, R"(a"b")")}, ""},
      {R"('a\"b')", {T(kText, R"(a\"b)")}, ""},
      {R"('a\\b\n')", {T(kText, R"(a\\b\n)")}, ""},
      {"'a\r\nü'", {T(kText, "a\r\nü")}, ""},
      {"'a'\"b\"", {T(kText, "a"), T(kText, "b")}, ""},
      {"'abc", {}, R"(invalid quoted text "'abc")"},
      {R"("abc)", {}, R"(invalid quoted text "\"abc")"},
      {R"('a\')", {}, R"(invalid quoted text "'a\\'")"},
      {R"('a\\')", {}, R"(invalid quoted text "'a\\\\'")"},
      {"'", {}, R"(invalid quoted text "'")"},
  };
  for (const Case& c : cases) Check(c);
}

// Operator characters are read as one run and the run is then looked up, so "?!=!" is reported
// whole instead of yielding "?!=" and a leftover. The minus isn't part of such a run, which is why
// "a=-1" needs no space. Joins work the same way, and "&&&" is an error.
TEST(ScannerTest, SignsAndJoins) {
  for (std::string_view sign : {"=", "!=", "~", "!~", "<", "<=", ">", ">=", "?=", "?!=", "?~",
                                "?!~", "?<", "?<=", "?>", "?>="}) {
    Check({std::string(sign), {T(kSign, std::string(sign))}, ""});
  }
  const Case cases[] = {
      {"a!='x'", {T(kIdentifier, "a"), T(kSign, "!="), T(kText, "x")}, ""},
      {"a=-1", {T(kIdentifier, "a"), T(kSign, "="), T(kNumber, "-1")}, ""},
      {"==", {}, R"(invalid sign operator "==")"},
      {"=!", {}, R"(invalid sign operator "=!")"},
      {"!", {}, R"(invalid sign operator "!")"},
      {"?", {}, R"(invalid sign operator "?")"},
      {"<>", {}, R"(invalid sign operator "<>")"},
      {"a ?!=! 1", {T(kIdentifier, "a"), T(kWhitespace, " ")}, R"(invalid sign operator "?!=!")"},
      {"&&", {T(kJoin, "&&")}, ""},
      {"||", {T(kJoin, "||")}, ""},
      {"&", {}, R"(invalid join operator "&")"},
      {"|", {}, R"(invalid join operator "|")"},
      {"&|", {}, R"(invalid join operator "&|")"},
      {"&&&", {}, R"(invalid join operator "&&&")"},
      {"||||", {}, R"(invalid join operator "||||")"},
  };
  for (const Case& c : cases) Check(c);
}

// Stacks brackets directly, so Nested(2, "a") is "((a))".
std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '(') + std::string(inner) + std::string(depth, ')');
}

// A group's literal is everything between its outer brackets, unchanged, with quotes, comments and
// inner brackets still in place. That is why Nested(32, ...) is expected to yield the text of
// Nested(31, ...). Call brackets count for the balance but not for the depth: "(f(a" misses two
// closing brackets, while three nested calls inside 32 groups are accepted. An open text or
// comment swallows the closing bracket, which then counts as missing.
TEST(ScannerTest, Groups) {
  const Case cases[] = {
      {"(a = 1)", {T(kGroup, "a = 1")}, ""},
      {"()", {T(kGroup, "")}, ""},
      {"((a) || (b))x", {T(kGroup, "(a) || (b)"), T(kIdentifier, "x")}, ""},
      {"(f(a, g(b)))", {T(kGroup, "f(a, g(b))")}, ""},
      // Brackets inside texts and comments do not count; texts keep their quotes.
      {"(a = ')' || b = \"(\")", {T(kGroup, "a = ')' || b = \"(\"")}, ""},
      {R"((a = '\')'))", {T(kGroup, R"(a = '\')')")}, ""},
      {"(a = 1 // it's (done)\n)", {T(kGroup, "a = 1 // it's (done)\n")}, ""},
      {"(", {}, "invalid formatted group - missing 1 closing bracket(s)"},
      {"((a)", {}, "invalid formatted group - missing 1 closing bracket(s)"},
      {"(((", {}, "invalid formatted group - missing 3 closing bracket(s)"},
      {"(a = ')'", {}, "invalid formatted group - missing 1 closing bracket(s)"},
      {"(a = ')", {}, "invalid formatted group - missing 1 closing bracket(s)"},
      {"(f(a", {}, "invalid formatted group - missing 2 closing bracket(s)"},
      {"(a // )", {}, "invalid formatted group - missing 1 closing bracket(s)"},
      {")", {}, R"x(unexpected character ")")x"},
      // Groups nest 32 deep; calls inside them do not count as groups.
      {Nested(32, "a"), {T(kGroup, Nested(31, "a"))}, ""},
      {Nested(32, "f(g(h(1)))"), {T(kGroup, Nested(31, "f(g(h(1)))"))}, ""},
      {Nested(33, "a"), {}, "max nested groups reached (max: 32)"},
      {Nested(10000, "a"), {}, "max nested groups reached (max: 32)"},
      {std::string(10000, '('), {}, "max nested groups reached (max: 32)"},
  };
  for (const Case& c : cases) Check(c);
}

// A name takes ASCII letters, digits and underscores and must not be empty. The error quotes the
// input up to and including the character that broke the rule: "{:a b}" reports "{:a " with the
// space. A multi-byte character such as ü is quoted whole, an invalid byte on its own.
TEST(ScannerTest, Placeholders) {
  const Case cases[] = {
      {"{:name}", {T(kPlaceholder, "name")}, ""},
      {"{:a_1}{:B}", {T(kPlaceholder, "a_1"), T(kPlaceholder, "B")}, ""},
      {"{", {}, R"(invalid placeholder "{")"},
      {"{a}", {}, R"(invalid placeholder "{a")"},
      {"{:", {}, R"(invalid placeholder "{:")"},
      {"{:}", {}, R"(invalid placeholder "{:}")"},
      {"{:a", {}, R"(invalid placeholder "{:a")"},
      {"{:a b}", {}, R"(invalid placeholder "{:a ")"},
      {"{:a.b}", {}, R"(invalid placeholder "{:a.")"},
      {"{:ü}", {}, R"(invalid placeholder "{:ü")"},
      {"{:a\xff}", {}, R"(invalid placeholder "{:a\xff")"},
      {"}", {}, R"(unexpected character "}")"},
  };
  for (const Case& c : cases) Check(c);
}

// The bracket has to follow the name directly: "f (a)" is an identifier, a space and a group. One
// comma after the last argument is accepted, but a comma without an argument before it is an
// error, so "f(a , )" passes and "f(,)" doesn't. Calls nest three deep; in f(g(h(k(a)))) the
// fourth, "k", fails, and the message gains one prefix per enclosing call. A bad name in front of
// a bracket is reported as a function name, not as an identifier.
TEST(ScannerTest, Functions) {
  const Token a = T(kIdentifier, "a");
  const Case cases[] = {
      {"f()", {Fn("f", {})}, ""},
      {"f(a, 'b', 1)", {Fn("f", {a, T(kText, "b"), T(kNumber, "1")})}, ""},
      {"f( a ,\r\n b , )", {Fn("f", {a, T(kIdentifier, "b")})}, ""},
      {"f(// first\na // second\n)", {Fn("f", {a})}, ""},
      {"f({:p}, -1.5, \"x,)\")",
       {Fn("f", {T(kPlaceholder, "p"), T(kNumber, "-1.5"), T(kText, "x,)")})},
       ""},
      {"@a.b:c(a)", {Fn("@a.b:c", {a})}, ""},
      {"f(g(h(a)))", {Fn("f", {Fn("g", {Fn("h", {a})})})}, ""},
      {"f(a)(b)", {Fn("f", {a}), T(kGroup, "b")}, ""},
      {"f (a)", {T(kIdentifier, "f"), T(kWhitespace, " "), T(kGroup, "a")}, ""},
      {"f(g(h(k(a))))",
       {},
       R"(invalid identifier argument "g" in function "f": invalid identifier argument "h" in )"
       R"(function "g": invalid identifier argument "k" in function "h": max nested function )"
       R"(arguments reached (max: 3))"},
      {"f(", {}, R"(invalid or incomplete function "f" (expected ')'))"},
      {"f(a,", {}, R"(invalid or incomplete function "f" (expected ')'))"},
      {"f(a // )", {}, R"(invalid or incomplete function "f" (expected ')'))"},
      {"f(a b)", {}, R"(expected comma after the last argument in function "f")"},
      {"f('a''b')", {}, R"(expected comma after the last argument in function "f")"},
      {"f(,)", {}, R"(unexpected comma in function "f")"},
      {"f(a,,b)", {}, R"(unexpected comma in function "f")"},
      {"f(=)", {}, R"(unsupported argument character "=" in function "f")"},
      {"f((a))", {}, R"(unsupported argument character "(" in function "f")"},
      {"f(\xff)", {}, R"(unsupported argument character "\xff" in function "f")"},
      {"f('a)", {}, R"x(invalid text argument "'a)" in function "f": invalid quoted text "'a)")x"},
      {"f(a.)", {}, R"(invalid identifier argument "a." in function "f": invalid identifier "a.")"},
      {"f(1.)", {}, R"(invalid number argument "1." in function "f": invalid number "1.")"},
      {"f({x})",
       {},
       R"(invalid placeholder argument "{x" in function "f": invalid placeholder "{x")"},
      {"f(/a)", {}, R"(failed to scan comment in function "f": invalid comment)"},
      {"g(f(a.))",
       {},
       R"(invalid identifier argument "f" in function "g": invalid identifier argument "a." in )"
       R"(function "f": invalid identifier "a.")"},
      {"a.(1)", {}, R"(invalid function name "a.")"},
      {"#(1)", {}, R"(invalid function name "#")"},
      {"_()", {}, R"(invalid function name "_")"},
  };
  for (const Case& c : cases) Check(c);
}

// The lengths are given explicitly because a plain literal would end at its first NUL. Messages
// quote only what came before that byte: the text cut by a NUL is reported as "'a". A stray lead
// byte is reported alone and doesn't swallow the character after it, as "\xc3(" shows.
TEST(ScannerTest, NulAndInvalidUtf8) {
  const Case cases[] = {
      // A NUL byte ends the input, wherever it is.
      {std::string("a\0b", 3), {T(kIdentifier, "a")}, ""},
      {std::string("\0", 1), {}, ""},
      {std::string("'a\0'", 4), {}, R"(invalid quoted text "'a")"},
      {std::string("(a\0)", 4), {}, "invalid formatted group - missing 1 closing bracket(s)"},
      // Bytes that are not UTF-8 stay as they are inside texts and comments, and fail elsewhere.
      {"'\xff\xfe' //\xc3", {T(kText, "\xff\xfe"), T(kWhitespace, " "), T(kComment, "\xc3")}, ""},
      {"\xff", {}, R"(unexpected character "\xff")"},
      {"a \xc3", {T(kIdentifier, "a"), T(kWhitespace, " ")}, R"(unexpected character "\xc3")"},
      {"\xc3(", {}, R"(unexpected character "\xc3")"},
      {"é", {}, R"(unexpected character "é")"},
      {"$", {}, R"(unexpected character "$")"},
      {"\x01", {}, R"(unexpected character "\x01")"},
  };
  for (const Case& c : cases) Check(c);
}

// Calling Scan again after the end must give the end token again, not an error or an earlier
// token. The first call consumes the identifier, and the loop then asks three times.
TEST(ScannerTest, KeepsReturningTheEnd) {
  Scanner scanner("a");
  ASSERT_TRUE(scanner.Scan());
  for (int i = 0; i < 3; ++i) {
    Result<Token> token = scanner.Scan();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->type, kEOF);
  }
}

// The scanner reads a text it was given whole; what it must get right is where the input stops.
// Cutting an input at any offset with a NUL byte gives the same result as the prefix alone, and
// every prefix of a valid input scans without a crash.
TEST(ScannerTest, EveryPrefixEqualsTheInputCutByNul) {
  const std::string inputs[] = {
      "a = 1 && (b ~ 'x' || c > 2) // comment",
      "f(g('a\\'b', -1.5), {:p},) ?!= \"it's\"\r\n",
      "@request.auth.id != '' || ((x ?>= 10))",
  };
  for (const std::string& input : inputs) {
    // Each whole input must scan without an error first, so that failures met in the loop are
    // caused by the cut.
    ASSERT_EQ(ScanAll(input).error, "") << input;
    for (size_t cut = 0; cut <= input.size(); ++cut) {
      const std::string prefix = input.substr(0, cut);
      // The NUL is appended as a char. Adding the literal "\0" would append nothing, because it
      // would be taken as an empty C string.
      const std::string with_nul = prefix + '\0' + input.substr(cut);
      const Scanned want = ScanAll(prefix);
      const Scanned got = ScanAll(with_nul);
      // For a prefix that fails, this also compares the tokens read before the failure, not just
      // the message.
      EXPECT_EQ(got.tokens, want.tokens) << Quote(with_nul);
      EXPECT_EQ(got.error, want.error) << Quote(with_nul);
    }
  }
}

TEST(ScannerTest, Names) {
  EXPECT_EQ(TokenTypeName(kEOF), "eof");
  EXPECT_EQ(TokenTypeName(kPlaceholder), "placeholder");
  EXPECT_EQ(TokenTypeName(kUnexpected), "unexpected");
  EXPECT_EQ(Quote("a\"\\\n\t\x7f\xff é\u200b\U0010FFFF"),
            R"("a\"\\\n\t\x7f\xff é\u200b\U0010ffff")");
}

}  // namespace
}  // namespace kd::fexpr
