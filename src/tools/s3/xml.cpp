/*
 * Parses an XML document into a tree of elements and escapes text for writing XML. Run looks at
 * the next byte and hands over to the reader for that construct, each of which moves one shared
 * position forward. Open elements sit on a stack; an end tag or a self-closing tag moves the top
 * one into its parent, or makes it the root. Tag names are kept without their prefix, while
 * attributes, comments and instructions are checked and then dropped. The first error ends the
 * parse, and no partial tree is returned.
 */
#include "tools/s3/xml.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace kd::s3::xml {

// Looks at direct children only and returns the first match, or null. The pointer leads into
// children and is good only while that vector is unchanged.
const Element* Element::Child(std::string_view wanted) const {
  for (const Element& child : children) {
    if (child.name == wanted) return &child;
  }
  return nullptr;
}

// A missing child and an empty one both give an empty string; use Child to tell them apart.
std::string Element::ChildText(std::string_view wanted) const {
  const Element* child = Child(wanted);
  return child != nullptr ? child->text : std::string();
}

// The matches come in document order and point into children, as with Child.
std::vector<const Element*> Element::Children(std::string_view wanted) const {
  std::vector<const Element*> found;
  for (const Element& child : children) {
    if (child.name == wanted) found.push_back(&child);
  }
  return found;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Names quoted in error messages are cut to this many bytes: the input is untrusted.
constexpr size_t kMaxQuotedName = 64;

// Just the four characters XML counts as white space, whatever the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes from 0x80 up are taken as parts of non-ASCII name characters without decoding them.
bool IsNameStart(char c) {
  // char may be signed, so without the cast bytes from 0x80 up could compare as negative. A colon
  // is no valid start, which rules out an empty prefix.
  return IsAsciiLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsNameChar(char c) {
  // The colon is let in so that Name reads a prefixed name in one go and checks the colon
  // afterwards.
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Letters count only in hex: 'b' gives 11 with hex set and -1 without, which ends the number.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a valid code point; CharacterReference rejects surrogates and values above the limit
// first. The lead byte carries the high bits and each following byte six more: U+20AC becomes E2
// 82 AC, from 0x20AC >> 12 = 2, then 2 and 0x2C.
void AppendUtf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::string_view Quoted(std::string_view name) { return name.substr(0, kMaxQuotedName); }

// One pass over the document with an explicit stack of the elements still open. Every step
// starts at pos_ and leaves pos_ after what it read; the first error ends the parse.
class Parser {
 public:
  explicit Parser(std::string_view document) : doc_(document) {}

  Result<Element> Run();

 private:
  // An element whose end tag has not come yet; the qualified name is what the end tag must repeat.
  struct Open {
    Element element;
    // A view into the document, so no copy is made for each open element.
    std::string_view qualified_name;
  };

  // The offset counts from the first byte of the document, a byte order mark included.
  std::unexpected<Error> Syntax(size_t at, std::string_view what) const {
    return Failf("XML syntax error at byte {}: {}", at, what);
  }
  bool AtEnd() const { return pos_ >= doc_.size(); }
  // substr throws if pos_ is past the end, so each reader must leave pos_ at most at the
  // document's size.
  bool At(std::string_view prefix) const { return doc_.substr(pos_).starts_with(prefix); }
  // Returns whether there was any white space to skip.
  bool SkipSpace();

  Result<> Markup();
  Result<> StartTag();
  // Reads up to and including ">" or "/>"; returns whether the tag closes itself.
  Result<bool> Attributes(size_t tag_at);
  Result<> AttributeValue();
  Result<> EndTag();
  void Close();
  Result<> Comment();
  Result<> Instruction();
  Result<> CData();
  Result<> Text();
  Result<> Reference(std::string& out);
  Result<> CharacterReference(size_t at, std::string& out);
  Result<std::string_view> Name();

  // Not owned; the document must outlive the parser.
  std::string_view doc_;
  size_t pos_ = 0;
  size_t start_ = 0;  // after a byte order mark: where an XML declaration may stand
  // The innermost element is last.
  std::vector<Open> open_;
  // Empty until the root's end tag is read, so during the root's content open_ shows that it has
  // begun.
  std::optional<Element> root_;
};

Result<Element> Parser::Run() {
  // Refused once here so that no later step has to think about it.
  if (const size_t nul = doc_.find('\0'); nul != std::string_view::npos) {
    return Syntax(nul, "NUL byte");
  }
  // Both move together, so a declaration right after the mark still counts as being at the start.
  if (doc_.starts_with(kByteOrderMark)) pos_ = start_ = kByteOrderMark.size();
  while (!AtEnd()) {
    if (doc_[pos_] == '<') {
      if (auto r = Markup(); !r) return Fail(r.error());
    } else if (!open_.empty()) {
      // Text is read only inside an element; outside the root only white space, comments and
      // instructions may stand.
      if (auto r = Text(); !r) return Fail(r.error());
    } else if (IsSpace(doc_[pos_])) {
      ++pos_;
    } else {
      return Syntax(pos_, root_ ? "text after the root element" : "text before the root element");
    }
  }
  if (!open_.empty()) {
    // The innermost open element is named, since its end tag was due first.
    return Syntax(doc_.size(),
                  fmt::format("element <{}> is not closed", Quoted(open_.back().qualified_name)));
  }
  // Reached for an empty document or one with only comments and instructions.
  if (!root_) return Syntax(doc_.size(), "no root element");
  return std::move(*root_);
}

bool Parser::SkipSpace() {
  const size_t from = pos_;
  while (!AtEnd() && IsSpace(doc_[pos_])) ++pos_;
  return pos_ != from;
}

Result<> Parser::Markup() {
  // The longer openings are tested before "<!", which would otherwise catch them all as unknown
  // declarations.
  if (At("<!--")) return Comment();
  if (At("<![CDATA[")) {
    if (open_.empty()) return Syntax(pos_, "CDATA outside the root element");
    return CData();
  }
  // Without a DOCTYPE a document cannot declare entities, so Reference needs only the five
  // built-in ones and nothing can expand.
  if (At("<!DOCTYPE")) return Syntax(pos_, "a DOCTYPE is not accepted");
  if (At("<!")) return Syntax(pos_, "unknown declaration");
  if (At("<?")) return Instruction();
  if (At("</")) return EndTag();
  // An empty stack with a root present means the root is already closed.
  if (open_.empty() && root_) return Syntax(pos_, "a second element after the root");
  return StartTag();
}

Result<std::string_view> Parser::Name() {
  const size_t at = pos_;
  if (AtEnd() || !IsNameStart(doc_[pos_])) return Syntax(at, "expected a name");
  while (!AtEnd() && IsNameChar(doc_[pos_])) ++pos_;
  const std::string_view name = doc_.substr(at, pos_ - at);
  // At most one colon, between a prefix and a local name that are both there.
  const size_t colon = name.find(':');
  // A leading colon was refused above, so this leaves "a:" and "a:b:c" to reject.
  if (colon != std::string_view::npos &&
      (colon + 1 == name.size() || name.find(':', colon + 1) != std::string_view::npos)) {
    return Syntax(at, fmt::format("bad prefixed name \"{}\"", Quoted(name)));
  }
  return name;
}

Result<> Parser::StartTag() {
  const size_t at = pos_;
  ++pos_;
  auto name = Name();
  if (!name) return Fail(name.error());
  // Tested before the push, so the stack never exceeds kMaxDepth. This also bounds the finished
  // tree, whose nested elements are destroyed recursively.
  if (open_.size() >= kMaxDepth) {
    return Syntax(at, fmt::format("elements nested deeper than {}", kMaxDepth));
  }
  auto self_closing = Attributes(at);
  if (!self_closing) return Fail(self_closing.error());
  Open open{.element = {}, .qualified_name = *name};
  const size_t colon = name->find(':');
  // "s3:Key" is stored as "Key", so lookups work whatever prefix is used. The full name stays in
  // qualified_name for the end tag.
  open.element.name = colon == std::string_view::npos ? *name : name->substr(colon + 1);
  open_.push_back(std::move(open));
  // "<a/>" is pushed and closed at once, so it joins the tree the same way as "<a></a>".
  if (*self_closing) Close();
  return {};
}

Result<bool> Parser::Attributes(size_t tag_at) {
  for (;;) {
    // Remembered because white space is required before an attribute but optional before the tag's
    // end: "<a b='1'c='2'>" is refused at the "c".
    const bool spaced = SkipSpace();
    // Reported at the tag's start, which is more useful than the end of the document.
    if (AtEnd()) return Syntax(tag_at, "unterminated tag");
    if (doc_[pos_] == '>') {
      ++pos_;
      return false;
    }
    if (At("/>")) {
      pos_ += 2;
      return true;
    }
    if (!spaced) return Syntax(pos_, "expected white space, \">\" or \"/>\" in a tag");
    if (auto name = Name(); !name) return Fail(name.error());
    SkipSpace();
    if (AtEnd() || doc_[pos_] != '=') return Syntax(pos_, "expected \"=\" after an attribute name");
    ++pos_;
    SkipSpace();
    if (auto r = AttributeValue(); !r) return Fail(r.error());
  }
}

Result<> Parser::AttributeValue() {
  const size_t at = pos_;
  if (AtEnd() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
    return Syntax(at, "attribute value without quotes");
  }
  // Only the same quote ends the value, so the other kind may appear inside it.
  const char quote = doc_[pos_++];
  std::string ignored;  // decoded only to check the references
  for (;;) {
    if (AtEnd()) return Syntax(at, "unterminated attribute value");
    const char c = doc_[pos_];
    if (c == quote) {
      ++pos_;
      return {};
    }
    if (c == '<') return Syntax(pos_, "\"<\" in an attribute value");
    if (c == '&') {
      if (auto r = Reference(ignored); !r) return r;
      // Emptied after each reference so that a long value doesn't build up a buffer nobody reads.
      ignored.clear();
    } else {
      ++pos_;
    }
  }
}

Result<> Parser::EndTag() {
  const size_t at = pos_;
  pos_ += 2;
  auto name = Name();
  if (!name) return Fail(name.error());
  SkipSpace();
  if (AtEnd() || doc_[pos_] != '>') return Syntax(at, "unterminated end tag");
  ++pos_;
  // Must come before the comparison, as back() on an empty stack is undefined.
  if (open_.empty()) {
    return Syntax(at, fmt::format("end tag </{}> without a start tag", Quoted(*name)));
  }
  // Compares prefixes too, so "<a:x>" is not closed by "</b:x>" although both are stored as "x".
  if (*name != open_.back().qualified_name) {
    return Syntax(at, fmt::format("end tag </{}> does not match <{}>", Quoted(*name),
                                  Quoted(open_.back().qualified_name)));
  }
  Close();
  return {};
}

void Parser::Close() {
  // Moved out before the pop destroys the entry. The caller must make sure that the stack is not
  // empty.
  Element done = std::move(open_.back().element);
  open_.pop_back();
  if (open_.empty()) {
    root_ = std::move(done);
  } else {
    // A child joins its parent when it closes; siblings close in the order they opened, so
    // children keep document order.
    open_.back().element.children.push_back(std::move(done));
  }
}

Result<> Parser::Comment() {
  const size_t at = pos_;
  // Starts after "<!--" so that the opening dashes can't also end the comment: "<!-->" is not
  // complete, but "<!---->" is.
  const size_t dashes = doc_.find("--", pos_ + 4);
  if (dashes == std::string_view::npos) return Syntax(at, "unterminated comment");
  // The first "--" has to be the closing one, so a comment ending in "--->" is refused too.
  if (dashes + 2 >= doc_.size() || doc_[dashes + 2] != '>') {
    return Syntax(dashes, "\"--\" inside a comment");
  }
  pos_ = dashes + 3;
  return {};
}

Result<> Parser::Instruction() {
  const size_t at = pos_;
  pos_ += 2;
  auto target = Name();
  if (!target) return Fail(target.error());
  // Setting bit 0x20 makes an ASCII letter lower-case, so "XML" in any case is recognized. A
  // longer target such as "xml-stylesheet" is an ordinary instruction.
  const bool declaration = target->size() == 3 && (((*target)[0] | 0x20) == 'x') &&
                           (((*target)[1] | 0x20) == 'm') && (((*target)[2] | 0x20) == 'l');
  if (declaration && at != start_) {
    return Syntax(at, "XML declaration not at the start of the document");
  }
  const size_t end = doc_.find("?>", pos_);
  if (end == std::string_view::npos) return Syntax(at, "unterminated processing instruction");
  // "<?a?>" has nothing after the target and passes. The contents are skipped unread, an encoding
  // name included.
  if (end != pos_ && !IsSpace(doc_[pos_])) {
    return Syntax(pos_, "expected white space after a processing instruction's target");
  }
  pos_ = end + 2;
  return {};
}

Result<> Parser::CData() {
  const size_t at = pos_;
  pos_ += std::string_view("<![CDATA[").size();
  const size_t end = doc_.find("]]>", pos_);
  if (end == std::string_view::npos) return Syntax(at, "unterminated CDATA section");
  // Copied without decoding, so "&amp;" stays five characters here. It joins the surrounding text:
  // "a<![CDATA[b]]>c" gives "abc".
  open_.back().element.text.append(doc_.substr(pos_, end - pos_));
  pos_ = end + 3;
  return {};
}

Result<> Parser::Text() {
  // Stays valid throughout, because nothing called from here changes the stack. Text around a
  // child goes into one string: "<a>x<b/>y</a>" gives "xy".
  std::string& text = open_.back().element.text;
  while (!AtEnd()) {
    size_t special = doc_.find_first_of("<&]", pos_);
    if (special == std::string_view::npos) special = doc_.size();
    // Copies the whole run up to the next special character in one step.
    text.append(doc_.substr(pos_, special - pos_));
    pos_ = special;
    // A "<" is left for Run to handle; at the end of the input Run reports the unclosed element.
    if (AtEnd() || doc_[pos_] == '<') return {};
    if (doc_[pos_] == '&') {
      if (auto r = Reference(text); !r) return r;
    } else if (At("]]>")) {
      return Syntax(pos_, "\"]]>\" in text");
    } else {
      // Only one bracket is taken at a time, so in "]]]>" the forbidden sequence is still found at
      // the second one.
      text += ']';
      ++pos_;
    }
  }
  return {};
}

// The decoded character is appended and not looked at again, so "&amp;lt;" gives the text "&lt;"
// and no "<".
Result<> Parser::Reference(std::string& out) {
  const size_t at = pos_;
  ++pos_;
  if (!AtEnd() && doc_[pos_] == '#') return CharacterReference(at, out);
  size_t end = pos_;
  while (end < doc_.size() && IsNameChar(doc_[end])) ++end;
  // Refuses a bare "&", an empty "&;" and a name cut off by another character or the end.
  if (end == pos_ || end >= doc_.size() || doc_[end] != ';') {
    return Syntax(at, "\"&\" without an entity name and \";\"");
  }
  const std::string_view name = doc_.substr(pos_, end - pos_);
  if (name == "amp") {
    out += '&';
  } else if (name == "lt") {
    out += '<';
  } else if (name == "gt") {
    out += '>';
  } else if (name == "quot") {
    out += '"';
  } else if (name == "apos") {
    out += '\'';
  } else {
    return Syntax(at, fmt::format("unknown entity &{};", Quoted(name)));
  }
  pos_ = end + 1;
  return {};
}

Result<> Parser::CharacterReference(size_t at, std::string& out) {
  ++pos_;
  // Only a small "x" starts a hex number. "&#x41;" gives 4 * 16 + 1 = 65, the letter A, as does
  // "&#65;".
  const bool hex = !AtEnd() && doc_[pos_] == 'x';
  if (hex) ++pos_;
  constexpr uint32_t kMaxCodePoint = 0x10FFFF;
  uint32_t code_point = 0;
  size_t digits = 0;
  for (; !AtEnd(); ++pos_, ++digits) {
    const int digit = DigitValue(doc_[pos_], hex);
    if (digit < 0) break;
    code_point = code_point * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    // Checked at every digit, so the value never overflows however many digits follow.
    if (code_point > kMaxCodePoint) return Syntax(at, "character reference above U+10FFFF");
  }
  // "&#;" and "&#x;" have no digits; any other character before the ";" fails as well.
  if (digits == 0 || AtEnd() || doc_[pos_] != ';') return Syntax(at, "bad character reference");
  ++pos_;
  // Run refuses raw NUL bytes, and this keeps one from entering the text through a reference.
  if (code_point == 0) return Syntax(at, "character reference to U+0000");
  // Surrogates are halves of UTF-16 pairs and have no valid UTF-8 form.
  if (code_point >= 0xD800 && code_point <= 0xDFFF) {
    return Syntax(at, "character reference to a surrogate");
  }
  AppendUtf8(out, code_point);
  return {};
}

}  // namespace

// Each call gets a fresh parser, because Run moves its root out and can't be repeated.
Result<Element> Parse(std::string_view document) { return Parser(document).Run(); }

// Replaces the same five characters that Reference decodes, so escaped text is safe to place in an
// element or in a quoted value. Each input character is handled once, so the "&" of an added
// entity is not escaped again: "a<b" becomes "a&lt;b".
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kd::s3::xml
