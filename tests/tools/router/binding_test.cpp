/*
 * Checks how request data becomes values: form fields bound into a JSON object with inferred
 * types, form fields bound into structures that describe themselves, and the text conversions
 * beneath the latter. A structure lists its fields through DescribeFormFields and takes JSON
 * payloads through BindJSON, and UnmarshalRequestData drives both. Plain keys are bound first and
 * "@jsonPayload" entries are applied over them, so the expected results depend on that order. Meta
 * nested in Form shows how prefixed keys and payloads travel one level down. The tests are mostly
 * tables whose rows state the input and the exact value or error text.
 */
#include "tools/router/binding.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

namespace kd::router {
namespace {

// Throws on malformed text or on JSON that is not an object, so a mistyped expectation stops the
// test with an exception instead of comparing as unequal. The object is returned by value because
// the parsed value is a temporary.
boost::json::object ParseObject(std::string_view text) {
  return boost::json::parse(text).as_object();
}

// A text becomes a number when printing that number gives the same text back, and otherwise stays
// a string. So "1.5" turns into a double, while "1.50" would print as "1.5" and is kept as
// written.
TEST(InferValueTest, KeepsTextThatWouldNotPrintBackTheSame) {
  struct Case {
    std::string_view text;
    boost::json::value want;
  };
  // The expected values spell out their type on purpose: std::int64_t{5} and 5.0 are different
  // kinds in JSON. 9007199254740992 is 2^53 and still an int64. The next integer up has no exact
  // double and stays text, whereas 18014398509481984 is 2^54, which a double holds exactly.
  const Case cases[] = {
      {"true", true},
      {"false", false},
      {"5", std::int64_t{5}},
      {"-1", std::int64_t{-1}},
      {"0", std::int64_t{0}},
      // The shortest notation of a million is "1e+06": the fixed notation must be the one compared.
      {"1000000", std::int64_t{1000000}},
      {"9007199254740992", std::int64_t{9007199254740992}},
      {"1.5", 1.5},
      {"0.1", 0.1},
      {"-2.25", -2.25},
      {"0.30000000000000004", 0.1 + 0.2},
      // Integral but past 2^53: exact as a double, so it is one.
      {"18014398509481984", 18014398509481984.0},
      // Texts a double would change.
      {"9007199254740993", "9007199254740993"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "-0"},
      {"-0.0", "-0.0"},
      {"007", "007"},
      {"1.50", "1.50"},
      {"5.", "5."},
      {"-.5", "-.5"},
      {"1e3", "1e3"},
      {"1.2.3", "1.2.3"},
      {"--1", "--1"},
      {"1-", "1-"},
      {"-", "-"},
      {".5", ".5"},
      {"", ""},
      {"abc", "abc"},
      {"True", "True"},
      {"+1", "+1"},
      {" 1", " 1"},
  };
  for (const Case& c : cases) {
    const boost::json::value got = InferValue(c.text);
    // The kind is compared apart from the value because Boost.JSON treats a signed and an unsigned
    // integer of equal value as equal, so the next check alone would let a uint64 pass for an
    // int64.
    EXPECT_EQ(got.kind(), c.want.kind()) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
    // Numbers survive a trip through their JSON text.
    if (got.is_double()) {
      EXPECT_EQ(boost::json::parse(boost::json::serialize(got)), got) << c.text;
    }
  }
}

// Runs the binding into a JSON object. Plain keys are inferred and stored first, then the payloads
// are merged over them in their order, and a failing payload leaves in place what was bound before
// it.
TEST(UnmarshalMapTest, BindsInferredValuesThenPayloads) {
  struct Case {
    std::string name;
    http::FormValues data;
    // An empty text skips the comparison of the object. The row with the deepest accepted payload
    // uses this and checks success alone.
    std::string_view want;            // the object after binding
    std::string_view error_contains;  // empty: no error
  };
  // An object holding arrays nested to depth levels in all.
  auto nested = [](std::size_t depth) {
    // The object itself counts as one level, hence depth - 1 pairs of brackets: a depth of 3 gives
    // {"a":[[]]}. The depth must be at least 1, since the subtraction is unsigned.
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Several values under one key become an array whose elements are inferred one by one, so {"05",
  // "7"} gives ["05",7]. A "null" payload changes nothing. In the invalid JSON row, x and the
  // first payload's a remain, the broken second payload ends the binding, and "[1]" after it is
  // not reached.
  const Case cases[] = {
      {"values",
       {{"a", {"5"}}, {"b", {"abc"}}, {"c", {"true"}}, {"d", {"05", "7"}}, {"keep", {"new"}}},
       R"({"keep":"new","a":5,"b":"abc","c":true,"d":["05",7]})",
       ""},
      {"payload overwrites fields",
       {{"title", {"form"}}, {"n", {"1"}}, {"@jsonPayload", {R"({"title":"x","extra":[1]})"}}},
       R"({"keep":"old","title":"x","n":1,"extra":[1]})",
       ""},
      {"payloads apply in order",
       {{"@jsonPayload", {R"({"a":1,"b":1})", R"({"b":2})", "null"}}},
       R"({"keep":"old","a":1,"b":2})",
       ""},
      {"invalid JSON stops after the payloads before it",
       {{"x", {"1"}}, {"@jsonPayload", {R"({"a":1})", R"({"b":)", "[1]"}}},
       R"({"keep":"old","x":1,"a":1})",
       "invalid @jsonPayload"},
      {"payload that is not an object",
       {{"@jsonPayload", {"[1]"}}},
       R"({"keep":"old"})",
       "not a JSON object"},
      {"payload nested to the limit", {{"@jsonPayload", {nested(kMaxJSONPayloadDepth)}}}, "", ""},
      {"payload nested past the limit",
       {{"@jsonPayload", {nested(kMaxJSONPayloadDepth + 1)}}},
       R"({"keep":"old"})",
       "invalid @jsonPayload"},
      {"no data", {}, R"({"keep":"old"})", ""},
  };
  for (const Case& c : cases) {
    // Starts with a member so that the rows show binding merges into the object: "keep" survives
    // unless the data names it.
    boost::json::object dst{{"keep", "old"}};
    Result<> result = UnmarshalRequestData(c.data, dst);
    if (c.error_contains.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_NE(result.error().Message().find(c.error_contains), std::string::npos)
          << c.name << ": " << result.error().Message();
    }
    if (!c.want.empty()) {
      // Object equality in Boost.JSON ignores the order of the members, so the expected text may
      // list them in another order than they were bound.
      EXPECT_EQ(dst, ParseObject(c.want)) << c.name;
    }
  }
}

// ---- structures

// A value that parses itself: "YYYY-MM-DD" kept as its three numbers.
struct Day {
  int year = 0, month = 0, day = 0;
};

// Created on the first call and shared from then on, so the failure from ParseDay and the error a
// test compares it with come from one sentinel.
const Error& ErrBadDay() {
  static const Error error = Error::Sentinel("not a day");
  return error;
}

// Succeeds when three numbers are read: "2024-02-29" gives 2024, 2 and 29, while "today" yields
// none and fails with ErrBadDay. There is no check that the date exists in the calendar.
Result<> ParseDay(std::string_view text, Day& day) {
  // sscanf needs a terminated string, which a string_view does not promise, hence the copy. Its
  // result is the count of converted numbers.
  if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2d", &day.year, &day.month, &day.day) != 3) {
    return Fail(ErrBadDay());
  }
  return {};
}

// The nested structure. Its two ways in differ: a form can set both fields, whereas BindJSON reads
// "source" alone, so rank keeps its value whatever a payload holds.
struct Meta : Bindable {
  std::string source = "meta";
  std::int64_t rank = 0;

  void DescribeFormFields(FormFieldList& fields) override {
    fields.Add("source", &source);
    fields.Add("rank", &rank);
  }
  Result<> BindJSON(const boost::json::value& data) override {
    // A source of another type is passed over silently. The one error is a payload that is not an
    // object.
    if (!data.is_object()) return Fail("meta: expected an object");
    const auto* value = data.as_object().if_contains("source");
    if (value && value->is_string()) source = value->as_string();
    return {};
  }
};

// Has one field for each kind the binder is tested with. Starting values such as -5, "untitled"
// and {"old"} differ from what an empty input would give, so a test can tell an untouched field
// from one bound to zero or to nothing. The optional fields show the same by being disengaged.
struct Form : Bindable {
  bool active = false;
  std::int64_t count = -5;
  int small = -5;
  std::uint64_t big = 5;
  double ratio = -5;
  std::string title = "untitled";
  std::vector<std::string> tags{"old"};
  std::vector<std::int64_t> ids{9};
  std::optional<bool> flag;
  std::optional<std::int64_t> limit;
  std::optional<int> page;
  std::optional<std::uint64_t> size;
  std::optional<double> weight;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::int64_t>> refs;
  Day day;
  Meta meta;
  std::string hidden = "hidden";  // not described: never bound from a form

  // Hands out the addresses of the members, so the structure must stay where it is while the list
  // is in use. The order matters as well: fields are bound in this order, which decides the
  // failure that is reported when several values are bad.
  void DescribeFormFields(FormFieldList& fields) override {
    fields.Add("active", &active);
    fields.Add("count", &count);
    fields.Add("small", &small);
    fields.Add("big", &big);
    fields.Add("ratio", &ratio);
    fields.Add("title", &title);
    fields.Add("tags", &tags);
    fields.Add("ids", &ids);
    fields.Add("flag", &flag);
    fields.Add("limit", &limit);
    fields.Add("page", &page);
    fields.Add("size", &size);
    fields.Add("weight", &weight);
    fields.Add("note", &note);
    fields.Add("labels", &labels);
    fields.Add("refs", &refs);
    // The parser writes into day through the captured this. An error it returns is reported with
    // the key "day" in front.
    fields.AddParser("day", [this](std::string_view text) { return ParseDay(text, day); });
    // Places the fields of Meta under "meta.", so its rank is bound from the key "meta.rank".
    fields.AddNested("meta", &meta);
  }
  // Applies one payload. Keys that are absent leave their fields alone, which lets a later payload
  // change the title and keep the count of an earlier one. Unknown keys are ignored.
  Result<> BindJSON(const boost::json::value& data) override {
    if (!data.is_object()) return Fail("expected an object");
    const boost::json::object& object = data.as_object();
    if (const auto* value = object.if_contains("title")) {
      if (!value->is_string()) return Fail("title: expected a string");
      title = value->as_string();
    }
    if (const auto* value = object.if_contains("count")) count = value->to_number<std::int64_t>();
    // Last, so that the result of the nested bind can be returned as it is. Meta sees just the
    // value under "meta" and not the whole payload.
    if (const auto* value = object.if_contains("meta")) return meta.BindJSON(*value);
    return {};
  }
};

TEST(UnmarshalStructTest, BindsEveryFieldKind) {
  // Integers take a sign, a base prefix and underscores: "-0x1F" is -31, "0b101" is 5, "0o17" is
  // 15 and "1_000" is 1000. The value for "big" is the largest uint64, which a path through a
  // signed integer or a double would damage.
  const http::FormValues data{
      {"active", {"true", "0"}},  // scalars take the first value
      {"count", {"-0x1F"}},
      {"small", {"0b101"}},
      {"big", {"18446744073709551615"}},
      {"ratio", {"2.5"}},
      {"title", {" as is "}},
      {"tags", {"a", "", "b"}},
      {"ids", {"1", "0o17", "1_000"}},
      {"flag", {"F"}},
      {"limit", {""}},
      {"page", {"3"}},
      {"size", {"7"}},
      {"weight", {"-1e3"}},
      {"note", {""}},
      {"labels", {"x", "y"}},
      {"refs", {"4"}},
      {"day", {"2024-02-29"}},
      {"meta.source", {"form"}},
      {"meta.rank", {"2"}},
      {"hidden", {"bound?"}},
  };
  Form form;
  ASSERT_TRUE(UnmarshalRequestData(data, form));
  EXPECT_TRUE(form.active);
  EXPECT_EQ(form.count, -31);
  EXPECT_EQ(form.small, 5);
  EXPECT_EQ(form.big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(form.ratio, 2.5);
  EXPECT_EQ(form.title, " as is ");
  // The empty text in the middle is kept as an element, and the default {"old"} is replaced, not
  // extended.
  EXPECT_EQ(form.tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(form.ids, (std::vector<std::int64_t>{1, 15, 1000}));
  // Comparing the optional with false also proves that it is engaged, because an empty optional is
  // not equal to false.
  EXPECT_EQ(form.flag, false);
  EXPECT_EQ(form.limit, 0);  // present but empty: engaged with zero
  EXPECT_EQ(form.page, 3);
  EXPECT_EQ(form.size, 7u);
  EXPECT_EQ(form.weight, -1000.0);
  EXPECT_EQ(form.note, "");
  EXPECT_EQ(form.labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(form.refs, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(form.day.year, 2024);
  EXPECT_EQ(form.day.day, 29);
  EXPECT_EQ(form.meta.source, "form");
  EXPECT_EQ(form.meta.rank, 2);
  EXPECT_EQ(form.hidden, "hidden");
}

// A key that is absent leaves its field as it was, whether the value is a default or was set
// before the call, like limit here.
TEST(UnmarshalStructTest, LeavesMissingKeysUntouched) {
  Form form;
  form.limit = 8;
  ASSERT_TRUE(UnmarshalRequestData({{"title", {"t"}}, {"meta", {"x"}}, {"rank", {"3"}}}, form));
  EXPECT_EQ(form.title, "t");
  EXPECT_EQ(form.count, -5);
  EXPECT_EQ(form.tags, std::vector<std::string>{"old"});
  EXPECT_EQ(form.ids, std::vector<std::int64_t>{9});
  EXPECT_EQ(form.limit, 8);
  EXPECT_FALSE(form.flag.has_value());
  EXPECT_FALSE(form.labels.has_value());
  // Neither "meta" nor an unprefixed "rank" is a key of the nested structure.
  EXPECT_EQ(form.meta.source, "meta");
  EXPECT_EQ(form.meta.rank, 0);
}

// With the prefix "form" the field title is looked up as "form.title" and the nested rank as
// "form.meta.rank". The payload key takes no prefix, so count becomes 2 from "@jsonPayload" and
// the 1 under "form.@jsonPayload" is ignored.
TEST(UnmarshalStructTest, BindsUnderAPrefixButTakesPayloadsFromThePlainKey) {
  Form form;
  const http::FormValues data{
      {"title", {"plain"}},
      {"form.title", {"prefixed"}},
      {"form.meta.rank", {"4"}},
      {"form.@jsonPayload", {R"({"count":1})"}},
      {"@jsonPayload", {R"({"count":2})"}},
  };
  ASSERT_TRUE(UnmarshalRequestData(data, form, "form"));
  EXPECT_EQ(form.title, "prefixed");
  EXPECT_EQ(form.meta.rank, 4);
  EXPECT_EQ(form.count, 2);
}

// The title goes from "form" to "first" to "second", while count keeps the 3 from the form because
// neither payload names it.
TEST(UnmarshalStructTest, AppliesPayloadsToTheStructureOnlyInOrder) {
  Form form;
  const http::FormValues data{
      {"title", {"form"}},
      {"count", {"3"}},
      // The nested structure must not see the top-level payload ("source" is not a key of Form).
      {"@jsonPayload", {R"({"title":"first","source":"top"})", R"({"title":"second"})"}},
  };
  ASSERT_TRUE(UnmarshalRequestData(data, form));
  EXPECT_EQ(form.title, "second");
  EXPECT_EQ(form.count, 3);
  EXPECT_EQ(form.meta.source, "meta");

  // Binds into the same form again: a payload reaches the nested structure when Form::BindJSON
  // passes on the value under "meta".
  ASSERT_TRUE(UnmarshalRequestData({{"@jsonPayload", {R"({"meta":{"source":"json"}})"}}}, form));
  EXPECT_EQ(form.meta.source, "json");
}

// Binding ends at the first failure, and the message starts with the full key, prefix of the
// nested structure included.
TEST(UnmarshalStructTest, ReportsTheFirstFailureWithItsKey) {
  struct Case {
    http::FormValues data;
    std::string_view error;
  };
  // The range rows are one past the limit: 9223372036854775808 is 2^63 for int64 and 2147483648 is
  // 2^31 for a 32-bit int. In the last row "[]" is valid JSON that Form::BindJSON refuses, so the
  // malformed "{" after it is not reached.
  const Case cases[] = {
      {{{"active", {"yes"}}}, R"(active: invalid boolean "yes")"},
      {{{"count", {"12a"}}}, R"(count: invalid integer "12a")"},
      {{{"count", {"9223372036854775808"}}},
       R"(count: integer "9223372036854775808" out of range)"},
      {{{"small", {"2147483648"}}}, R"(small: integer "2147483648" out of range)"},
      {{{"big", {"-1"}}}, R"(big: invalid unsigned integer "-1")"},
      {{{"ratio", {"1,5"}}}, R"(ratio: invalid number "1,5")"},
      {{{"ids", {"1", "x"}}}, R"(ids: invalid integer "x")"},
      {{{"page", {"p"}}}, R"(page: invalid integer "p")"},
      {{{"meta.rank", {"high"}}}, R"(meta.rank: invalid integer "high")"},
      {{{"day", {"today"}}}, "day: not a day"},
      // Fields bind in their described order: "active" fails before "count".
      {{{"count", {"x"}}, {"active", {"x"}}}, R"(active: invalid boolean "x")"},
      {{{"@jsonPayload", {"{"}}}, "invalid @jsonPayload"},
      {{{"@jsonPayload", {R"({"title":1})"}}}, "@jsonPayload: title: expected a string"},
      {{{"@jsonPayload", {"[]", "{"}}}, "@jsonPayload: expected an object"},
  };
  for (const Case& c : cases) {
    Form form;
    Result<> result = UnmarshalRequestData(c.data, form);
    ASSERT_FALSE(result) << c.error;
    // Compares the start of the message, since an entry such as "invalid @jsonPayload" gives only
    // the beginning and more detail may follow.
    EXPECT_EQ(result.error().Message().substr(0, c.error.size()), c.error);
    // A value that fails does not reach its field.
    EXPECT_EQ(form.count, -5) << c.error;
    // Matters for the row {"1", "x"}: the 1 converts, but the list is replaced only once its last
    // element has converted too.
    EXPECT_EQ(form.ids, std::vector<std::int64_t>{9}) << c.error;
    EXPECT_FALSE(form.page.has_value()) << c.error;
  }

  // A parser's own error keeps its identity under the key.
  Form form;
  Result<> result = UnmarshalRequestData({{"day", {"?"}}}, form);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrBadDay()));
}

// ---- conversions

TEST(ParseFormTest, Booleans) {
  for (std::string_view text : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseFormBool(text), true) << text;
  }
  for (std::string_view text : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseFormBool(text), false) << text;
  }
  // EXPECT_FALSE looks at the Result itself and so asks for a failed parse, unlike the loop above,
  // which compares the parsed value with false.
  for (std::string_view text : {"yes", "tRUE", " true", "2", "on"}) {
    EXPECT_FALSE(ParseFormBool(text)) << text;
  }
}

TEST(ParseFormTest, Integers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;  // nothing: an error
  };
  // An underscore must stand between digits or between a base prefix and a digit: "0x_1f" passes,
  // while "0x_", "1_" and "1__0" fail. "08" fails because 8 is not an octal digit. A magnitude of
  // 2^63 is accepted with a minus sign only, since int64 reaches one further below zero than
  // above.
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0o17", 15},
      {"017", 15},  // a leading zero means octal
      {"0b101", 5},
      {"-0b101", -5},
      {"1_000_000", 1000000},
      {"0x_1f", 31},
      {"0_7", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"08", std::nullopt},
      {"0b102", std::nullopt},
      {"0x", std::nullopt},
      {"0x_", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::int64_t> got = ParseFormInt(c.text);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " gave " << got.value_or(0);
    }
  }

  // The unsigned parser knows the same prefixes and reads empty text as 0, but refuses a sign:
  // "+1" is an error here although "+42" is fine for ParseFormInt.
  EXPECT_EQ(ParseFormUint("0xffffffffffffffff"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ParseFormUint(""), 0u);
  EXPECT_FALSE(ParseFormUint("18446744073709551616"));
  EXPECT_FALSE(ParseFormUint("+1"));
}

TEST(ParseFormTest, Floats) {
  struct Case {
    std::string_view text;
    std::optional<double> want;  // nothing: an error
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Hexadecimal floats scale by a power of two: "0x1p-2" is 1 * 2^-2 = 0.25, and the exponent may
  // be left out. A written infinity is a value, but "1e400" overflows a double and is an error
  // instead of infinity. Underscores are refused here, unlike in integers.
  const Case cases[] = {
      {"", 0.0},
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"0x1p-2", 0.25},
      {"0x10", 16.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"1e400", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5x", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"0x", std::nullopt},
      {"0xinf", std::nullopt},
      {" 1", std::nullopt},
      {"1_0", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<double> got = ParseFormFloat(c.text);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " gave " << got.value_or(0);
    }
  }
  // Kept out of the table because NaN is not equal to itself. The fallback 0 is not NaN, so a
  // failed parse fails the check as well.
  EXPECT_TRUE(std::isnan(ParseFormFloat("NaN").value_or(0)));
}

}  // namespace
}  // namespace kd::router
