/*
 * Checks Pick, which cuts JSON data down to the fields named in a text, and Excerpt, which turns
 * HTML into short plain text. The two meet in the "excerpt" modifier of a field, as in
 * "title:excerpt(10,true)", so the Pick tests cover how the modifier is parsed and applied, and
 * the Excerpt tests cover the text it yields. Helpers run the tables and name the row that failed.
 */
#include "tools/picker/picker.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "tools/picker/excerpt.h"
#include "tools/strings/strings.h"

namespace kd::picker {
namespace {

namespace json = boost::json;

struct PickCase {
  std::string name;
  std::string data;
  std::string fields;
  std::string want;  // compared as text, so key order counts
};

// Pick changes data in place, and its result tells just success or failure. The expected text is
// parsed and serialized too, so spacing in a row does not matter while key order still does. A
// failed ASSERT leaves this helper but not the caller's loop, so later rows still run.
void CheckPick(const PickCase& c) {
  json::value data = json::parse(c.data);
  auto picked = Pick(data, c.fields);
  ASSERT_TRUE(picked) << c.name << ": " << picked.error().Message();
  EXPECT_EQ(json::serialize(data), json::serialize(json::parse(c.want))) << c.name;
}

TEST(PickTest, Keys) {
  const std::string record =
      R"({"id":"r1","title":"T","views":3,"expand":{"author":{"name":"Ann","email":"a@x"},)"
      R"("tags":[{"id":"t1","name":"go"},{"id":"t2","name":"c"}]}})";
  // The fields select and the data orders, so "views,id" gives id before views. A dotted path
  // narrows each object on its way and goes through lists element by element. Naming a key itself
  // keeps it whole, even beside a longer path into it. A star does not do that: in
  // "*,expand.author.name" it keeps the other keys, while expand is still narrowed to the path.
  const PickCase cases[] = {
      {"flat keys keep the data order", record, "views,id", R"({"id":"r1","views":3})"},
      {"blanks around entries", record, " id , title ", R"({"id":"r1","title":"T"})"},
      {"unknown keys", record, "id,nope,x.y", R"({"id":"r1"})"},
      {"nothing named", record, "nope", "{}"},
      {"nested path", record, "id,expand.author.name",
       R"({"id":"r1","expand":{"author":{"name":"Ann"}}})"},
      {"path through a list of objects", record, "expand.tags.name",
       R"({"expand":{"tags":[{"name":"go"},{"name":"c"}]}})"},
      {"exact key wins over a longer path", record, "expand.author.name,expand",
       R"({"expand":{"author":{"name":"Ann","email":"a@x"},"tags":[{"id":"t1","name":"go"},{"id":"t2","name":"c"}]}})"},
      {"star keeps every key", record, "*", record},
      {"star beside a nested path", record, "*,expand.author.name",
       R"({"id":"r1","title":"T","views":3,"expand":{"author":{"name":"Ann"}}})"},
      {"star one level down", record, "id,expand.author.*",
       R"({"id":"r1","expand":{"author":{"name":"Ann","email":"a@x"}}})"},
      {"star with a literal star key", R"({"*":1,"a":2})", "*", R"({"*":1,"a":2})"},
      {"a path into a scalar keeps it", R"({"a":"text","b":1})", "a.x", R"({"a":"text"})"},
      {"list of objects", R"([{"a":1,"b":2},{"a":3,"c":4},5,"s",[{"a":6,"d":7}]])", "a",
       R"([{"a":1},{"a":3},5,"s",[{"a":6}]])"},
      {"scalar data", "42", "a", "42"},
      {"empty text", record, "", record},
      {"only separators", record, " , ,", record},
  };
  for (const auto& c : cases) CheckPick(c);
}

// An object that has exactly items, page, perPage, totalItems and totalPages is a page: its
// counters stay and the fields apply to each item. One key more or less makes it an ordinary
// object, where items has to be named, as in "items.a". In the first row the title becomes "Hello
// wide world", and 10 bytes of it are "Hello wide", followed by the ellipsis.
TEST(PickTest, ListPage) {
  const PickCase cases[] = {
      {"counters are kept, items picked",
       R"({"page":2,"perPage":1,"totalItems":3,"totalPages":3,)"
       R"("items":[{"id":"1","title":"<p>Hello <b>wide</b> world</p>","body":"x"}]})",
       "id,title:excerpt(10,true)",
       R"({"page":2,"perPage":1,"totalItems":3,"totalPages":3,)"
       R"("items":[{"id":"1","title":"Hello wide..."}]})"},
      {"star in items", R"({"items":[{"a":1}],"page":1,"perPage":1,"totalItems":1,"totalPages":1})",
       "*", R"({"items":[{"a":1}],"page":1,"perPage":1,"totalItems":1,"totalPages":1})"},
      // With another key the object is not a page and its keys are picked like any others.
      {"not a page",
       R"({"items":[{"a":1,"b":2}],"page":1,"perPage":1,"totalItems":1,)"
       R"("totalPages":1,"extra":true})",
       "a", "{}"},
      {"missing counter", R"({"items":[{"a":1,"b":2}],"page":1})", "items.a",
       R"({"items":[{"a":1}]})"},
  };
  for (const auto& c : cases) CheckPick(c);
}

TEST(PickTest, Modifiers) {
  const std::string data =
      R"({"a":"<p>alpha beta</p>","b":"<i>bravo</i>","n":12,"t":true,"l":["<b>x</b>"],)"
      R"("o":{"s":"<b>deep</b> text"}})";
  // Only text values change: numbers, booleans, lists of strings and whole objects pass through
  // with their tags intact. A key's own entry overrides the star, so "*:excerpt(2),b" shortens a
  // to "al" but leaves b as it is. Of several entries for one key the last counts, even if an
  // earlier one had no modifier.
  const PickCase cases[] = {
      {"excerpt of one key", data, "a:excerpt(5),n", R"({"a":"alpha","n":12})"},
      {"with ellipsis", data, "a:excerpt(5,true)", R"({"a":"alpha..."})"},
      {"ellipsis off", data, "a:excerpt(5,false)", R"({"a":"alpha"})"},
      {"ellipsis spelled 1", data, "a:excerpt(5,1)", R"({"a":"alpha..."})"},
      {"other spelling is false", data, "a:excerpt(5,yes)", R"({"a":"alpha"})"},
      {"blanks in the expression", data, "a : excerpt( 5 , true )", R"({"a":"alpha..."})"},
      {"short text is only stripped", data, "b:excerpt(10,true)", R"({"b":"bravo"})"},
      {"non-text values unchanged", data, "n:excerpt(1),t:excerpt(1),l:excerpt(1),o:excerpt(1)",
       R"({"n":12,"t":true,"l":["<b>x</b>"],"o":{"s":"<b>deep</b> text"}})"},
      {"nested key", data, "o.s:excerpt(4,true)", R"({"o":{"s":"deep..."}})"},
      {"star modifier on the keys it selects", data, "*:excerpt(2),b",
       R"({"a":"al","b":"<i>bravo</i>","n":12,"t":true,"l":["<b>x</b>"],"o":{"s":"<b>deep</b> text"}})"},
      {"last entry of a key gives the modifier", data, "a,a:excerpt(3)", R"({"a":"alp"})"},
      {"modifier on a list of objects", R"([{"s":"<p>one two</p>"},{"s":"<p>three</p>"}])",
       "s:excerpt(3)", R"([{"s":"one"},{"s":"thr"}])"},
  };
  for (const auto& c : cases) CheckPick(c);
}

TEST(PickTest, Errors) {
  struct Case {
    std::string fields;
    std::string want;
  };
  // The delimiter x in some raw strings is needed where the message itself contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {"a:", R"(invalid or empty modifier expression "")"},
      {"a:( , )", R"x(invalid or empty modifier expression "( , )")x"},
      {"a:upper(1)", R"(missing or invalid modifier "upper")"},
      {"a:Excerpt(1)", R"(missing or invalid modifier "Excerpt")"},
      {"a:(5)", R"(missing or invalid modifier "5")"},
      {"a:excerpt", "max argument is required - expected (max, withEllipsis?)"},
      {"a:excerpt()", "max argument is required - expected (max, withEllipsis?)"},
      {"a:excerpt(1,true,2)", "too many arguments - expected (max, withEllipsis?)"},
      {"a:excerpt(0)", "max argument must be > 0"},
      {"a:excerpt(-3)", "max argument must be > 0"},
      {"a:excerpt(ten)", "max argument must be > 0"},
      {"a:excerpt(1.5)", "max argument must be > 0"},
      {"a:excerpt(99999999999999999999)", "max argument must be > 0"},
      {"a:excerpt(10", R"(unbalanced parenthesis or quoted expression: "a:excerpt(10")"},
      {"b,a:excerpt(\"1)", R"x(unbalanced parenthesis or quoted expression: "a:excerpt(\"1)")x"},
  };
  const std::string text = R"({"a":"<p>x</p>","b":1})";
  for (const auto& c : cases) {
    // Parsed anew for each row because Pick works in place.
    json::value data = json::parse(text);
    // The valid entry "b" comes first, so a Pick that applied entries while still reading them
    // would already have dropped "a" when it met the bad one. The comparison below would then
    // fail.
    auto picked = Pick(data, "b," + c.fields);
    ASSERT_FALSE(picked) << c.fields;
    EXPECT_EQ(picked.error().Message(), c.want) << c.fields;
    EXPECT_EQ(json::serialize(data), text) << c.fields << ": data changed on failure";
  }
}

struct ExcerptCase {
  std::string html;
  // Counts bytes of text and leaves out the ellipsis: "Hello..." is a valid result for a limit of
  // 5.
  size_t max;
  bool with_ellipsis;
  std::string want;
};

void CheckExcerpts(std::initializer_list<ExcerptCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Excerpt(c.html, c.max, c.with_ellipsis), c.want)
        << c.html << " max " << c.max << (c.with_ellipsis ? " with ellipsis" : "");
  }
}

// White space runs, including non-breaking spaces, shrink to one blank and vanish at the ends.
// Tags such as p, div, li and unknown ones separate words, so "<p>one</p><p>two</p>" gives "one
// two". Inline tags do not, so "<b>bo</b><i>ld</i>" gives "bold". A br counts as inline here and
// adds no blank.
TEST(ExcerptTest, Text) {
  CheckExcerpts({
      {"", 10, true, ""},
      {"plain text", 100, false, "plain text"},
      {"  a \n\t b \r\f c  ", 100, false, "a b c"},
      {"a &amp; b &lt;c&gt;", 100, false, "a & b <c>"},
      {"&nbsp;x&nbsp;", 100, false, "x"},
      {"a<!-- note -->b", 100, false, "ab"},
      {"<p>one</p><p>two</p>", 100, false, "one two"},
      {"<div>a<div>b</div>c</div>", 100, false, "a b c"},
      {"<p>a </p> <p> b</p>", 100, false, "a b"},
      {"<ul><li>x</li><li>y</li></ul><h1>z</h1>", 100, false, "x y z"},
      {"a<custom-tag>b</custom-tag>c", 100, false, "a b c"},
      {"<b>bo</b><i>ld</i>", 100, false, "bold"},
      {"a<br>b", 100, false, "ab"},
      {"<span>x</span><a href=#>y</a><code>z</code><time>t</time>", 100, false, "xyzt"},
      {"<p>sp<em>an</em>s</p>", 100, false, "spans"},
  });
}

// These elements lose their content as well as their tags, even a paragraph nested in a form.
// Elements without an end tag, such as img and input, must not swallow what follows: "a<img src=x
// alt=no>b" keeps its b. No blank is left where an element was dropped, and upper-case tag names
// are treated alike.
TEST(ExcerptTest, SkippedElements) {
  CheckExcerpts({
      {"<html><head><title>T</title><style>p{}</style></head><body>x</body></html>", 100, false,
       "x"},
      {"<script>var s = 'no';</script>a<style>p{}</style>b", 100, false, "ab"},
      {"a<img src=x alt=no>b", 100, false, "ab"},
      {"<form>in<p>form</p></form>out", 100, false, "out"},
      {"a<input value=no>b", 100, false, "ab"},
      {"<button>Click</button>ok", 100, false, "ok"},
      {"<select><option>o</option></select><textarea>t</textarea>v", 100, false, "v"},
      {"<svg><text>s</text></svg>t", 100, false, "t"},
      {"<iframe>i</iframe><embed><object>o</object><applet>a</applet>v", 100, false, "v"},
      {"<picture><source>p</picture>q", 100, false, "q"},
      {"<dialog>d</dialog>e", 100, false, "e"},
      {"<template>t</template>u", 100, false, "u"},
      {"<SCRIPT>x</SCRIPT><PICTURE>p</PICTURE>y", 100, false, "y"},
  });
}

// The ellipsis appears only if text was lost, so "Hello" with a limit of 5 has none. The limit
// applies to the cleaned text: two paragraphs become "Hello world", and 8 bytes of that are "Hello
// wo". A character that does not fit is dropped whole. In "日本語" a limit of 4 leaves one character
// of 3 bytes, because the second would end at byte 6.
TEST(ExcerptTest, Cutting) {
  CheckExcerpts({
      {"Hello world", 5, false, "Hello"},
      {"Hello world", 5, true, "Hello..."},
      {"Hello world", 6, true, "Hello..."},  // trimmed again after the cut
      {"Hello", 5, true, "Hello"},
      {" <p> Hello </p> ", 5, true, "Hello"},
      {"<p>Hello</p><p>world</p>", 8, true, "Hello wo..."},
      {"abc", 0, true, "..."},
      // Never inside a character: é is 2 bytes, 日 3, 😀 4.
      {"héllo", 2, true, "h..."},
      {"héllo", 3, false, "hé"},
      {"日本語", 4, false, "日"},
      {"日本語", 6, false, "日本"},
      {"a😀b", 4, false, "a"},
      {"a😀b", 5, false, "a😀"},
  });
}

// The input holds 25,000 bytes of words, far more than the limit needs: "word word" is 4 + 1 + 4 =
// 9 bytes, an exact fit with no trailing blank to trim.
TEST(ExcerptTest, LongTextsStopEarly) {
  std::string html = "<p>";
  for (int i = 0; i < 5000; ++i) html += "word ";
  EXPECT_EQ(Excerpt(html, 9, true), "word word...");
}

// Whatever the limit, the excerpt is valid UTF-8 and within max bytes (plus the ellipsis).
TEST(ExcerptTest, AlwaysWholeCharacters) {
  const std::string html = "<p>añb 日本 😀 z\xff</p>";
  // The text up to "z" takes 18 bytes with characters of 1 to 4 bytes, so limits from 0 to 23 try
  // a cut at each offset in it, including those inside a character.
  for (size_t max = 0; max < 24; ++max) {
    for (bool with_ellipsis : {false, true}) {
      std::string excerpt = Excerpt(html, max, with_ellipsis);
      std::string_view text = excerpt;
      if (with_ellipsis && text.ends_with("...")) text.remove_suffix(3);
      EXPECT_LE(text.size(), max) << excerpt;
      for (size_t i = 0; i < text.size();) {
        size_t length = 0;
        // Steps through the text by the length of each decoded character and ends the test at the
        // first invalid one. An empty excerpt skips the loop.
        ASSERT_NE(strings::DecodeRune(text.substr(i), &length), strings::kInvalidRune)
            << "max " << max << ": " << excerpt;
        i += length;
      }
    }
  }
}

TEST(ExcerptTest, InputLimit) {
  // Only the first kMaxExcerptHtml bytes are read.
  std::string html(kMaxExcerptHtml - 3, ' ');
  // The blanks leave room for three bytes, so "def" is never read. It does not count as lost text
  // either, which is why no ellipsis follows although one is asked for.
  EXPECT_EQ(Excerpt(html + "abcdef", 100, true), "abc");
  // The cut does not split a character into a replacement mark.
  std::string html_with_wide(kMaxExcerptHtml - 1, ' ');
  // One byte of room is left and "é" needs two, so its first byte has to be dropped. What remains
  // is blank and gives an empty excerpt.
  EXPECT_EQ(Excerpt(html_with_wide + "é", 100, true), "");
  // Deep nesting is walked without recursion.
  std::string nested;
  while (nested.size() + 7 < kMaxExcerptHtml) nested += "<span>";
  // Each "<span>" takes 6 bytes, and the loop keeps one more in reserve, so the "x" still falls
  // within the limit. No span is closed, so the nesting is as deep as the number of tags.
  EXPECT_EQ(Excerpt(nested + "x", 100, false), "x");
}

}  // namespace
}  // namespace kd::picker
