/*
 * Checks how mail is put into wire form, first the pieces and then whole messages. Tables and
 * loops cover header encoding, addresses, quoted-printable bodies, folding and message ids. The
 * last two tests run Compose and read its output back: ParseEntity splits text into headers and
 * body, and Tree calls it recursively to reduce a message to its nesting of media types.
 */
#include "tools/mailer/mime.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tools/strings/strings.h"

namespace kd::mailer {
namespace {

TEST(MimeTest, EncodeHeaderText) {
  // CR and LF each turn into one space, so a CRLF leaves two and cannot start a new header. Plain
  // ASCII passes unchanged, but a non-ASCII byte, a tab or a literal =? gets the whole text
  // encoded, with spaces as underscores.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Hello world", "Hello world"},
      {"", ""},
      {"Line\r\nInjected: yes", "Line  Injected: yes"},
      {"Héllo", "=?UTF-8?q?H=C3=A9llo?="},
      {"Zoë's café", "=?UTF-8?q?Zo=C3=AB=27s_caf=C3=A9?="},
      {"looks =?encoded?=", "=?UTF-8?q?looks_=3D=3Fencoded=3F=3D?="},
      {"tab\there", "=?UTF-8?q?tab=09here?="},
      {"\xF0\x9F\x98\x80", "=?UTF-8?q?=F0=9F=98=80?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeaderText(c.in), c.want) << c.in;
}

TEST(MimeTest, LongEncodedTextSplitsIntoWordsOfWholeCharacters) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "é";
  const std::string encoded = EncodeHeaderText(text);
  std::istringstream words(encoded);
  std::string word;
  int count = 0;
  // Extraction splits on any whitespace, so the count does not depend on whether words are parted
  // by a space or a line break.
  while (words >> word) {
    ++count;
    EXPECT_LE(word.size(), 75u) << word;
    // The prefix is 10 characters and the suffix 2, which gives the offsets used to cut out the
    // payload.
    ASSERT_TRUE(word.starts_with("=?UTF-8?q?") && word.ends_with("?=")) << word;
    // Each word holds whole two-byte characters.
    const std::string payload = word.substr(10, word.size() - 12);
    EXPECT_EQ(payload.size() % 6, 0u) << word;
  }
  // Each é takes six characters as =C3=A9. A 75-character word has 63 left after its 12 of
  // framing, so it holds ten of them, and 40 need four words.
  EXPECT_EQ(count, 4);
}

TEST(MimeTest, FormatAddress) {
  // An empty name gives the bare address. Punctuation such as a comma puts the name in quotes,
  // with inner quotes and backslashes escaped, while a non-ASCII name becomes an encoded word
  // without quotes.
  struct Case {
    Address in;
    std::string want;
  } cases[] = {
      {{"", "a@b.co"}, "a@b.co"},
      {{"John Smith", "j@x.io"}, "John Smith <j@x.io>"},
      {{"Smith, John", "j@x.io"}, "\"Smith, John\" <j@x.io>"},
      {{"Say \"hi\" \\o/", "j@x.io"}, "\"Say \\\"hi\\\" \\\\o/\" <j@x.io>"},
      {{"Zoë", "z@x.io"}, "=?UTF-8?q?Zo=C3=AB?= <z@x.io>"},
      {{"Evil\r\nBcc: x@y.z", "e@x.io"}, "\"Evil  Bcc: x@y.z\" <e@x.io>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatAddress(c.in), c.want) << c.in.Name;
}

TEST(MimeTest, QuotedPrintable) {
  // Spaces and tabs are escaped only at the end of a line, and a bare LF becomes CRLF while a bare
  // CR is escaped. Lines stop at 76 characters including the soft break's equals sign: 80 letters
  // split into 75 and 5, and after 74 letters the three-character =C3 no longer fits.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a=b", "a=3Db"},
      {"café", "caf=C3=A9"},
      {"line1\nline2\r\nline3", "line1\r\nline2\r\nline3"},
      {"trailing \nx", "trailing=20\r\nx"},
      {"tab\t", "tab=09"},
      {"in the middle ok", "in the middle ok"},
      {"bare\rcr", "bare=0Dcr"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      // An escape is never split by a soft break.
      {std::string(74, 'a') + "é", std::string(74, 'a') + "=\r\n=C3=A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintable(c.in), c.want) << c.in;
}

TEST(MimeTest, FoldHeaderKeepsLinesShortAndUnfoldsBack) {
  std::string value;
  // The double spaces, including the pair at the very end, give folding the chance to leave a line
  // of nothing but spaces, which the loop below rejects.
  for (int i = 0; i < 30; ++i) value += "word" + std::to_string(i) + "  ";
  const std::string folded = FoldHeader("Subject", value);
  ASSERT_TRUE(folded.ends_with("\r\n"));
  std::string unfolded = folded.substr(0, folded.size() - 2);
  // Only the CRLF is erased. The space after it belongs to the value, so the result must equal the
  // input exactly.
  for (size_t p; (p = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(p, 2);
  EXPECT_EQ(unfolded, "Subject: " + value);
  std::istringstream lines(folded);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << "a line of spaces only";
  }
  EXPECT_EQ(FoldHeader("To", "a@b.co"), "To: a@b.co\r\n");
}

TEST(MimeTest, MessageIdFromTheSenderDomain) {
  struct Case {
    std::string sender;
    bool has_id;
  } cases[] = {
      {"support@example.com", true}, {"nodomain", false}, {"a@b@c.io", false}, {"", false}};
  for (const auto& c : cases) {
    auto id = NewMessageId(c.sender);
    // The id needs a sender with exactly one @. Stopping on a mismatch is enough here, and the
    // fixed domain in the pattern works because only the first row yields an id.
    ASSERT_EQ(id.has_value(), c.has_id) << c.sender;
    if (id) {
      EXPECT_TRUE(std::regex_match(*id, std::regex(R"(<[A-Za-z0-9]{15}@example\.com>)"))) << *id;
    }
  }
}

// ---- composed messages, read back with a small MIME reader

struct Entity {
  // A repeated name overwrites the earlier value, so a duplicate header can't be seen here, only
  // in the raw text.
  std::map<std::string, std::string> headers;  // lower-case names, unfolded
  std::string body;
};

Entity ParseEntity(const std::string& text) {
  Entity e;
  // The first empty line ends the headers. Without one, the whole text counts as headers and the
  // body is empty.
  size_t end = text.find("\r\n\r\n");
  std::string head = text.substr(0, end);
  e.body = end == std::string::npos ? "" : text.substr(end + 4);
  for (size_t p; (p = head.find("\r\n ")) != std::string::npos;) head.erase(p, 2);
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Skips the colon and the one space after it, so a line must have the form "Name: value".
    e.headers[strings::ToLowerASCII(line.substr(0, colon))] = line.substr(colon + 2);
  }
  return e;
}

// "type[child,child]" for multiparts, the bare media type otherwise.
std::string Tree(const std::string& text) {
  Entity e = ParseEntity(text);
  std::string type = e.headers["content-type"];
  std::string media = type.substr(0, type.find(';'));
  if (!media.starts_with("multipart/")) return media;
  std::smatch m;
  // The backslash before the last quote keeps the raw string literal from ending early. A
  // multipart without a quoted boundary yields [?], so the comparison fails with a visible cause.
  if (!std::regex_search(type, m, std::regex(R"(boundary="([^"]+)\")"))) return media + "[?]";
  const std::string delimiter = "--" + m[1].str();
  std::string out = media + "[";
  size_t pos = e.body.find(delimiter + "\r\n");
  bool first = true;
  while (pos != std::string::npos) {
    size_t start = pos + delimiter.size() + 2;
    // The CRLF before a delimiter belongs to the delimiter, not to the part. A nested multipart is
    // passed on whole, because its own boundary differs from this one.
    size_t next = e.body.find("\r\n" + delimiter, start);
    if (next == std::string::npos) break;
    if (!first) out += ",";
    out += Tree(e.body.substr(start, next - start));
    first = false;
    // Two dashes after the delimiter close the multipart; otherwise the next part starts at this
    // same delimiter, just past its CRLF.
    pos = e.body.compare(next + 2 + delimiter.size(), 2, "--") == 0 ? std::string::npos : next + 2;
  }
  return out + "]";
}

// Copies the content into a new stream, so each attachment is read from its own start.
Reader Stream(const std::string& content) { return std::make_shared<std::istringstream>(content); }

TEST(MimeTest, ComposeNestsOnlyTheContainersItNeeds) {
  struct Case {
    std::string name;
    std::function<void(Message&)> fill;
    std::string want;
  } cases[] = {
      {"nothing", [](Message&) {}, "text/plain"},
      {"text", [](Message& m) { m.Text = "hi"; }, "text/plain"},
      {"html", [](Message& m) { m.HTML = "<p>hi</p>"; }, "text/html"},
      {"both",
       [](Message& m) {
         m.Text = "hi";
         m.HTML = "<p>hi</p>";
       },
       "multipart/alternative[text/plain,text/html]"},
      {"inline",
       [](Message& m) {
         m.HTML = "<img src=\"cid:logo.png\">";
         m.InlineAttachments["logo.png"] = Stream("\x89PNG\r\n\x1a\n");
       },
       "multipart/related[text/html,image/png]"},
      {"everything",
       [](Message& m) {
         m.Text = "hi";
         m.HTML = "<p>hi</p>";
         m.InlineAttachments["logo.png"] = Stream("\x89PNG\r\n\x1a\n");
         m.Attachments["notes.txt"] = Stream("some notes");
         // The explicit length is needed because the data starts with a NUL, which would otherwise
         // end the string at once. The expected tree puts this part before notes.txt, so parts do
         // not follow the order of insertion.
         m.Attachments["data.bin"] = Stream(std::string("\0\1\2", 3));
       },
       "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],"
       "image/png],application/octet-stream,text/plain]"},
  };
  for (const auto& c : cases) {
    Message m;
    m.From = {"Sender", "sender@example.com"};
    m.To = {{"", "to@example.com"}};
    c.fill(m);
    auto raw = Compose(m);
    // ASSERT ends the whole test, since a failed result has no message to dereference below.
    ASSERT_TRUE(raw) << c.name << ": " << raw.error().Message();
    EXPECT_EQ(Tree(*raw), c.want) << c.name << "\n" << *raw;
  }
}

TEST(MimeTest, ComposeHeaders) {
  Message m;
  m.From = {"Zoë", "sender@example.com"};
  m.To = {{"Ann", "ann@example.com"}, {"", "bob@example.com"}};
  m.Cc = {{"", "cc@example.com"}};
  m.Bcc = {{"", "hidden@example.com"}};
  m.Subject = "Über";
  m.Text = "hi";
  // Extra headers may replace the subject, but a content type or bcc given here must be ignored,
  // whatever the case of its name.
  m.Headers = {{"X-Tag", "one\r\nInjected: yes"},
               {"Content-Type", "text/evil"},
               {"bcc", "leak@example.com"},
               {"subject", "Replaced"}};
  auto raw = Compose(m);
  ASSERT_TRUE(raw) << raw.error().Message();
  Entity e = ParseEntity(*raw);
  EXPECT_EQ(e.headers["from"], "=?UTF-8?q?Zo=C3=AB?= <sender@example.com>");
  EXPECT_EQ(e.headers["to"], "Ann <ann@example.com>, bob@example.com");
  EXPECT_EQ(e.headers["cc"], "cc@example.com");
  EXPECT_EQ(e.headers["subject"], "Replaced");
  EXPECT_EQ(e.headers["x-tag"], "one  Injected: yes");
  EXPECT_EQ(e.headers["mime-version"], "1.0");
  EXPECT_TRUE(e.headers["content-type"].starts_with("text/plain")) << e.headers["content-type"];
  EXPECT_TRUE(std::regex_match(e.headers["message-id"], std::regex(R"(<\w{15}@example\.com>)")));
  // Uses count because operator[] would insert the missing name.
  EXPECT_EQ(e.headers.count("bcc"), 0u);
  EXPECT_EQ(e.headers.count("injected"), 0u);
  // Searching the raw text shows that the hidden recipient appears nowhere in the message, not
  // merely that no Bcc header exists.
  EXPECT_EQ(raw->find("hidden@example.com"), std::string::npos);
  EXPECT_EQ(raw->find("leak@example.com"), std::string::npos);

  m.Headers = {{"message-id", "<mine@example.org>"}};
  raw = Compose(m);
  ASSERT_TRUE(raw);
  EXPECT_EQ(ParseEntity(*raw).headers["message-id"], "<mine@example.org>");
  // The search is case-sensitive, so the caller's lower-case header does not match it.
  EXPECT_EQ(raw->find("Message-ID"), std::string::npos) << "no second id";

  // A space in a header name makes Compose fail as a whole, unlike a line break in a value, which
  // is turned into spaces.
  m.Headers = {{"Bad Name", "x"}};
  EXPECT_FALSE(Compose(m));
}

}  // namespace
}  // namespace kd::mailer
