/*
 * Feeds small XML documents to Parse and checks either the element tree it returns or the wording
 * of its error, then checks that Escape undoes cleanly through Parse. Most tests are tables: each
 * row holds a document and what it must give, and one loop runs them all. A result is first tested
 * as a bool, because the tree may be read only on success and error() only on failure. The tests
 * hold no state in common beyond the constant listing, so they can run in any order.
 */
#include "tools/s3/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kd::s3::xml {
namespace {

// Two tests read this listing, and one of them cuts it at each length. The literal ends right at
// the closing tag: with a newline after it, the cut just before that newline would be a complete
// document and the truncation test would fail.
constexpr std::string_view kListing = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="urn:kd-test:s3">
  <Name>kd-test</Name>
  <Prefix>photos/</Prefix>
  <KeyCount>2</KeyCount>
  <IsTruncated>false</IsTruncated>
  <Contents>
    <Key>photos/a &amp; b.jpg</Key>
    <LastModified>2024-05-01T10:00:00.000Z</LastModified>
    <ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag>
    <Size>5</Size>
  </Contents>
  <Contents>
    <Key>photos/ü.png</Key>
    <Size>1048576</Size>
  </Contents>
  <CommonPrefixes><Prefix>photos/2023/</Prefix></CommonPrefixes>
  <CommonPrefixes><Prefix>photos/2024/</Prefix></CommonPrefixes>
</ListBucketResult>)";

TEST(S3XmlTest, ReadsTheAnswersOfAStore) {
  struct Case {
    std::string document;
    std::string root;
    // Pairs of child name and expected text. A child that is absent reads as empty text, which is
    // what the HostId row of the error answer relies on.
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>The "
       "specified key does not exist.</Message><Resource>/b/k</Resource><RequestId>"
       "4442587FB7D0A2F9</RequestId></Error>",
       "Error",
       {{"Code", "NoSuchKey"},
        {"Message", "The specified key does not exist."},
        {"Resource", "/b/k"},
        {"RequestId", "4442587FB7D0A2F9"},
        {"HostId", ""}}},
      {"<InitiateMultipartUploadResult xmlns=\"urn:kd-test:s3\"><Bucket>kd-test</Bucket><Key>"
       "big.bin</Key><UploadId>VXBsb2FkIElE-1</UploadId></InitiateMultipartUploadResult>",
       "InitiateMultipartUploadResult",
       {{"Bucket", "kd-test"}, {"Key", "big.bin"}, {"UploadId", "VXBsb2FkIElE-1"}}},
      {"<CopyObjectResult>\n  <LastModified>2024-05-01T10:00:00.000Z</LastModified>\n  "
       "<ETag>&quot;abc&quot;</ETag>\n</CopyObjectResult>\n",
       "CopyObjectResult",
       {{"LastModified", "2024-05-01T10:00:00.000Z"}, {"ETag", "\"abc\""}}},
  };
  for (const Case& c : cases) {
    auto root = Parse(c.document);
    // ASSERT leaves the test here on failure, so the lines below may dereference root. The
    // streamed part is evaluated only when the check fails, which is why error() can be called in
    // it.
    ASSERT_TRUE(root) << c.document << "\n" << root.error().Message();
    EXPECT_EQ(root->name, c.root);
    for (const auto& [name, text] : c.fields) EXPECT_EQ(root->ChildText(name), text) << name;
  }
}

TEST(S3XmlTest, ReadsAListingWithRepeatedChildren) {
  auto root = Parse(kListing);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->name, "ListBucketResult");
  EXPECT_EQ(root->ChildText("Name"), "kd-test");
  EXPECT_EQ(root->ChildText("IsTruncated"), "false");
  // The indentation between the children is kept as the root's own text.
  EXPECT_FALSE(root->text.empty());
  // An empty string would pass this search too, so it proves "only spaces and newlines" just in
  // combination with the check above.
  EXPECT_EQ(root->text.find_first_not_of(" \n"), std::string::npos);

  const auto contents = root->Children("Contents");
  // The size is asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0]->ChildText("Key"), "photos/a & b.jpg");
  EXPECT_EQ(contents[0]->ChildText("ETag"), "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(contents[1]->ChildText("Key"), "photos/ü.png");
  EXPECT_EQ(contents[1]->ChildText("Size"), "1048576");
  // The second entry has no ETag. Child tells absence apart with a null pointer, while ChildText
  // would give an empty string for a missing child and an empty one alike.
  EXPECT_EQ(contents[1]->Child("ETag"), nullptr);
  // This compares addresses: Child gives the first match, and both calls point into the tree held
  // by root instead of at copies. The pointers are therefore good only while root lives.
  EXPECT_EQ(root->Child("Contents"), contents[0]);

  std::vector<std::string> prefixes;
  for (const Element* p : root->Children("CommonPrefixes"))
    prefixes.push_back(p->ChildText("Prefix"));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"photos/2023/", "photos/2024/"}));
  EXPECT_TRUE(root->Children("Missing").empty());
}

TEST(S3XmlTest, DecodesTextAndDropsPrefixesAttributesAndComments) {
  struct Case {
    std::string document;
    std::string name;
    // The element's own text, joined across whatever interrupts it. In the row with "inner", the
    // pieces "one", "two" and "three" join up, while "inner" belongs to the child c and is left
    // out.
    std::string text;
  };
  // References are decoded in text but stay literal inside CDATA, so "&amp;" survives there as
  // five characters. Line ends are kept as written, "\r\n" included. A byte order mark, comments
  // and processing instructions around the root add nothing to its text.
  const std::vector<Case> cases = {
      {"<r>x &amp; &lt;&gt;&quot;&apos; y</r>", "r", "x & <>\"' y"},
      {"<r>&#65;&#x42;&#xe9;&#x20AC;&#x1F600;&#0065;&#x10FFFF;</r>", "r", "ABé€😀A\xF4\x8F\xBF\xBF"},
      // The section ends at the first "]]>", so two of the brackets are its own.
      {"<r>a<![CDATA[<b> & &amp; ]]]]>c</r>", "r", "a<b> & &amp; ]]c"},
      {"<r>one<!-- note --><?pi data?>two<c>inner</c>three<d/></r>", "r", "onetwothree"},
      {"<r>\n  x\r\n\t</r>", "r", "\n  x\r\n\t"},
      {"<r a=\"&quot;'&#60;\" b = '\"&amp;' >] > ]]</r  >", "r", "] > ]]"},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c --><?pi x?>\n<r>ü</r>\n<!-- after --><?pi?>\n",
       "r", "ü"},
      {"<s3:Key xmlns:s3=\"urn:kd-test:s3\">k</s3:Key>", "Key", "k"},
      {"<r/>", "r", ""},
  };
  for (const Case& c : cases) {
    auto root = Parse(c.document);
    ASSERT_TRUE(root) << c.document << "\n" << root.error().Message();
    EXPECT_EQ(root->name, c.name) << c.document;
    EXPECT_EQ(root->text, c.text) << c.document;
  }
}

TEST(S3XmlTest, RefusesWhatIsNotWellFormed) {
  struct Case {
    std::string document;
    std::string error;  // a part of the message, with the offset where one is useful
  };
  // Offsets count bytes from 0. An element left open is reported at the end of input: 6 + 6 + 15
  // bytes give 27 for the <body> row. An unterminated tag, comment or section is reported where it
  // starts, as in "<r" at byte 0. The NUL row passes its length of 8, since a plain literal would
  // be cut at the NUL and become "<r>".
  const std::vector<Case> cases = {
      {"", "byte 0: no root element"},
      {" \n\t", "byte 3: no root element"},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", "no root element"},
      {"<html><body>502 Bad Gateway", "byte 27: element <body> is not closed"},
      {"<r>", "byte 3: element <r> is not closed"},
      {"<r", "byte 0: unterminated tag"},
      {"<r></r", "byte 3: unterminated end tag"},
      {"<r><a></r>", "byte 6: end tag </r> does not match <a>"},
      {"<p:r></q:r>", "does not match <p:r>"},
      {"</r>", "byte 0: end tag </r> without a start tag"},
      {"<r/>trailing", "byte 4: text after the root element"},
      {"<r/><r/>", "byte 4: a second element after the root"},
      {"junk<r/>", "byte 0: text before the root element"},
      {"<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", "byte 0: a DOCTYPE is not accepted"},
      {"<r><!DOCTYPE r></r>", "byte 3: a DOCTYPE is not accepted"},
      {"<r/><!DOCTYPE r>", "byte 4: a DOCTYPE is not accepted"},
      {"<r><!ELEMENT r ANY></r>", "byte 3: unknown declaration"},
      {"<r>&bogus;</r>", "byte 3: unknown entity &bogus;"},
      {"<r>a & b</r>", "byte 5: \"&\" without an entity name"},
      {"<r>&amp</r>", "byte 3: \"&\" without an entity name"},
      {"<r>&#0;</r>", "byte 3: character reference to U+0000"},
      {"<r>&#x0000;</r>", "character reference to U+0000"},
      {"<r>&#xD800;</r>", "character reference to a surrogate"},
      {"<r>&#57343;</r>", "character reference to a surrogate"},
      {"<r>&#x110000;</r>", "character reference above U+10FFFF"},
      {"<r>&#99999999999999999999;</r>", "character reference above U+10FFFF"},
      {"<r>&#;</r>", "bad character reference"},
      {"<r>&#x;</r>", "bad character reference"},
      {"<r>&#12a;</r>", "bad character reference"},
      {"<r>&#X41;</r>", "bad character reference"},
      {"<r>&#65</r>", "bad character reference"},
      {"<r a=1/>", "byte 5: attribute value without quotes"},
      {"<r a='1\"/>", "byte 5: unterminated attribute value"},
      {"<r a='<'/>", "byte 6: \"<\" in an attribute value"},
      {"<r a='&x;'/>", "byte 6: unknown entity &x;"},
      {"<r a='1'b='2'/>", "byte 8: expected white space"},
      {"<r a/>", "byte 4: expected \"=\""},
      {"<r><![CDATA[x</r>", "byte 3: unterminated CDATA section"},
      {"<![CDATA[x]]><r/>", "byte 0: CDATA outside the root element"},
      {"<r><!-- x</r>", "byte 3: unterminated comment"},
      {"<r><!-- a -- b --></r>", "byte 10: \"--\" inside a comment"},
      {"<r>]]></r>", "byte 3: \"]]>\" in text"},
      {"<1r/>", "byte 1: expected a name"},
      {"< r/>", "byte 1: expected a name"},
      {"<r:/>", "byte 1: bad prefixed name"},
      {"<a:b:c/>", "byte 1: bad prefixed name"},
      {" <?xml version=\"1.0\"?><r/>", "byte 1: XML declaration not at the start"},
      {"<r/><?xml version=\"1.0\"?>", "byte 4: XML declaration not at the start"},
      {"<?xml version=\"1.0\"", "byte 0: unterminated processing instruction"},
      {std::string("<r>\0</r>", 8), "byte 3: NUL byte"},
  };
  for (const Case& c : cases) {
    auto root = Parse(c.document);
    ASSERT_FALSE(root) << c.document;
    EXPECT_TRUE(root.error().Message().starts_with("XML syntax error at byte "))
        << root.error().Message();
    // A substring search lets a row leave the offset out; the prefix check above still demands
    // that the message has one.
    EXPECT_NE(root.error().Message().find(c.error), std::string::npos) << c.document << "\n"
                                                                       << root.error().Message();
  }
}

TEST(S3XmlTest, NestingStopsAtTheLimit) {
  // Builds depth opening tags followed by as many closing ones, so the document is well formed and
  // only its depth can be the reason for a refusal.
  const auto nested = [](size_t depth) {
    std::string document;
    for (size_t i = 0; i < depth; ++i) document += "<a>";
    for (size_t i = 0; i < depth; ++i) document += "</a>";
    return document;
  };
  auto deepest = Parse(nested(kMaxDepth));
  ASSERT_TRUE(deepest) << deepest.error().Message();
  // Counting starts at 1 because the root is itself a level. The loop then follows the first child
  // down until an element has none.
  size_t depth = 1;
  for (const Element* e = &*deepest; !e->children.empty(); e = &e->children[0]) ++depth;
  EXPECT_EQ(depth, kMaxDepth);

  auto deeper = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deeper);
  // The hundred permitted opening tags take 3 bytes each and fill bytes 0 to 299, so the tag that
  // goes too deep starts at byte 300. Both numbers depend on kMaxDepth and must change with it.
  EXPECT_EQ(deeper.error().Message(),
            "XML syntax error at byte 300: elements nested deeper than 100");
}

// An answer cut short anywhere (a dropped connection) must never read as a complete one.
TEST(S3XmlTest, EveryTruncatedAnswerFails) {
  // The bound leaves out the full length, the one size that parses. The cuts also fall inside
  // tags, references and the two bytes of "ü", so the kind of error varies and only the common
  // prefix is checked.
  for (size_t size = 0; size < kListing.size(); ++size) {
    auto root = Parse(kListing.substr(0, size));
    ASSERT_FALSE(root) << "cut at " << size;
    EXPECT_TRUE(root.error().Message().starts_with("XML syntax error at byte "));
  }
}

TEST(S3XmlTest, EscapedTextReadsBackAsItWas) {
  EXPECT_EQ(Escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Text that already looks like markup must come back literally. "&#0;" is escaped to "&amp;#0;"
  // and so is not read as a forbidden reference, and the ">" of "]]>" is escaped because the
  // parser refuses that sequence in text.
  for (const std::string text : {"", "plain", "&amp; is already escaped",
                                 "<tag attr=\"v\">'x'</tag>", "]]>", "&#0;", "ü 😀 \t\n"}) {
    const std::string escaped = Escape(text);
    // The escaped text also goes into an attribute with each kind of quote, so a quote left
    // unescaped would end the value early and break the parse. Only the element text is compared
    // afterwards.
    auto root = Parse("<r a=\"" + escaped + "\" b='" + escaped + "'>" + escaped + "</r>");
    ASSERT_TRUE(root) << text << "\n" << root.error().Message();
    EXPECT_EQ(root->text, text);
  }
}

}  // namespace
}  // namespace kd::s3::xml
