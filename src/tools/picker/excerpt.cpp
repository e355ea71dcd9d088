#include "tools/picker/excerpt.h"

#include <gumbo.h>

#include <algorithm>
#include <limits>
#include <span>
#include <vector>

#include "tools/strings/strings.h"

namespace kd::picker {
namespace {

// Elements left out with everything inside them.
constexpr std::string_view kSkipped[] = {
    "head",    "style",  "script",   "iframe", "embed", "applet",   "object", "svg",    "img",
    "picture", "dialog", "template", "button", "form",  "textarea", "input",  "select", "option",
};

// Elements that flow within a line; every other element is set apart from its neighbours by a
// space.
constexpr std::string_view kInline[] = {
    "a", "abbr",  "acronym", "b",     "bdo",  "big",    "br",     "button", "cite", "code", "em",
    "i", "label", "q",       "small", "span", "strong", "strike", "sub",    "sup",  "time",
};

bool IsOneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [name](std::string_view n) { return strings::EqualFoldASCII(name, n); });
}

// The name of an element; tags the parser does not know keep the name written in the source.
std::string_view ElementName(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  if (piece.data == nullptr) return {};
  return {piece.data, piece.length};
}

// White space that collapses (the ASCII spaces of "\s").
bool IsCollapsedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Gathers text with every run of white space, including the breaks around block elements, turned
// into one space; no space is written at the start, and a trailing one only when text follows.
class TextCollector {
 public:
  explicit TextCollector(size_t limit) : limit_(limit) {}

  void Break() { pending_space_ = true; }

  void Append(std::string_view text) {
    for (char c : text) {
      if (IsCollapsedSpace(c)) {
        pending_space_ = true;
        continue;
      }
      if (pending_space_ && !text_.empty()) text_ += ' ';
      pending_space_ = false;
      text_ += c;
    }
  }

  // Enough text has been gathered; the rest would be cut anyway.
  bool Full() const { return text_.size() > limit_; }

  std::string& Text() { return text_; }

 private:
  size_t limit_;
  bool pending_space_ = false;
  std::string text_;
};

// Walks the tree in document order without recursion: nesting depth is up to the HTML.
void Collect(const GumboNode* root, TextCollector& out) {
  struct Frame {
    const GumboVector* children;
    unsigned next;
    bool block;
  };
  std::vector<Frame> stack;
  auto visit = [&](const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        out.Append(node->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT: {
        std::string_view name = ElementName(node->v.element);
        if (IsOneOf(name, kSkipped)) break;
        bool block = !IsOneOf(name, kInline);
        if (block) out.Break();
        stack.push_back({&node->v.element.children, 0, block});
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        stack.push_back({&node->v.document.children, 0, false});
        break;
      default:  // comments; template contents are skipped like the element
        break;
    }
  };
  visit(root);
  while (!stack.empty() && !out.Full()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children->length) {
      if (frame.block) out.Break();
      stack.pop_back();
      continue;
    }
    visit(static_cast<const GumboNode*>(frame.children->data[frame.next++]));
  }
}

// The longest prefix of text of at most max bytes that does not end inside a UTF-8 character
// (malformed bytes are not looked past: a character is at most 4 bytes long).
std::string_view CutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  auto continues = [&text](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  while (end > 0 && max - end < 3 && continues(end)) --end;
  if (continues(end)) end = max;
  return text.substr(0, end);
}

// Parses html with gumbo and frees the tree when done.
class ParsedHTML {
 public:
  explicit ParsedHTML(std::string_view html) : options_(kGumboDefaultOptions) {
    options_.max_errors = 0;  // the error list is never read
    output_ = gumbo_parse_with_options(&options_, html.data(), html.size());
  }
  ~ParsedHTML() {
    if (output_ != nullptr) gumbo_destroy_output(&options_, output_);
  }
  ParsedHTML(const ParsedHTML&) = delete;
  ParsedHTML& operator=(const ParsedHTML&) = delete;

  const GumboOutput* Output() const { return output_; }

 private:
  GumboOptions options_;
  GumboOutput* output_;
};

}  // namespace

std::string Excerpt(std::string_view html, size_t max, bool with_ellipsis) {
  ParsedHTML parsed(CutUTF8(html, kMaxExcerptHtml));
  if (parsed.Output() == nullptr) return {};
  // A little more than max, so that trimming after the cut still leaves max bytes when there are.
  constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();
  TextCollector collector(max > kMaxSize - 2 ? kMaxSize : max + 2);
  Collect(parsed.Output()->root, collector);

  std::string_view text = strings::TrimUnicodeSpace(collector.Text());
  if (text.size() <= max) return std::string(text);
  std::string excerpt(strings::TrimUnicodeSpace(CutUTF8(text, max)));
  if (with_ellipsis) excerpt += "...";
  return excerpt;
}

}  // namespace kd::picker
