/*
 * Parses HTML with gumbo and walks the tree depth first, appending plain text to one output
 * string. Node dispatches on the node type, Element writes line breaks, list markers and links,
 * Children recurses and drops skipped tags, and Text folds whitespace. They all pass along
 * can_break, which says whether the current line already holds text, so that nested or adjacent
 * blocks do not pile up empty lines.
 */
#include "tools/mailer/html_text.h"

#include <gumbo.h>

#include <array>
#include <memory>

namespace kd::mailer {

namespace {

// A tag that is neither listed here nor skipped counts as a block, unknown tags included: a "td"
// or "code" after text starts a new line.
constexpr std::array<std::string_view, 11> kInline = {
    "a", "span", "small", "strike", "strong", "sub", "sup", "em", "b", "u", "i"};
constexpr std::array<std::string_view, 14> kSkipped = {
    "style",  "script", "iframe",   "applet", "object", "svg",    "img",
    "button", "form",   "textarea", "input",  "select", "option", "template"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a view into the argument, so the underlying string must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\v')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  return s;
}

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// The lower-case tag name, also for elements gumbo does not know.
std::string TagName(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  // Narrows the piece in place from the whole tag as written, such as "<Foo x=1>", to its name
  // "Foo".
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

class Converter {
 public:
  void Node(const GumboNode* node, std::string& out, bool& can_break) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        Text(node->v.text.text, out, can_break);
        return;
      case GUMBO_NODE_DOCUMENT:
        Children(node->v.document.children, out, can_break);
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        Element(node, out, can_break);
        return;
      default:
        return;  // comments
    }
  }

 private:
  void Text(std::string_view text, std::string& out, bool& can_break) {
    std::string folded;
    bool in_space = false;
    for (char c : text) {
      if (IsSpace(c)) {
        if (!in_space) folded += ' ';
        in_space = true;
      } else {
        folded += c;
        in_space = false;
      }
    }
    std::string_view rest = folded;
    // At the start of a line leading spaces are dropped. A node of whitespace alone then adds
    // nothing and leaves can_break false, so source indentation between two blocks causes no
    // second break.
    if (!can_break) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    if (rest.empty()) return;
    out += rest;
    can_break = true;
  }

  void Element(const GumboNode* node, std::string& out, bool& can_break) {
    const GumboElement& element = node->v.element;
    const std::string name = TagName(element);
    // Unlike a block, <br> breaks unconditionally: "a<br><br>b" keeps its empty line.
    if (name == "br") {
      out += "\r\n";
      can_break = false;
    } else if (!OneOf(kInline, name) && can_break) {
      out += "\r\n";
      can_break = false;
    }
    // can_break stays false after the marker, so a <p> that opens the item continues on the same
    // line as "- ".
    if (name == "li") out += "- ";
    if (name == "a") {
      // The link text is collected apart with its own flag, so it can be trimmed and tested for
      // emptiness before the brackets are written.
      std::string text;
      bool inner_break = false;
      Children(element.children, text, inner_break);
      std::string_view trimmed = Trim(text);
      out += "[";
      out += trimmed.empty() ? std::string_view("LINK") : trimmed;
      out += "]";
      const GumboAttribute* href = gumbo_get_attribute(&element.attributes, "href");
      if (href != nullptr && href->value != nullptr && *href->value != '\0') {
        out += "(";
        out += href->value;
        out += ")";
      }
      can_break = true;
      return;
    }
    Children(element.children, out, can_break);
  }

  void Children(const GumboVector& children, std::string& out, bool& can_break) {
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      // The check sits before Node, so a skipped element does not cause a line break either.
      if ((child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) &&
          OneOf(kSkipped, TagName(child->v.element))) {
        continue;
      }
      Node(child, out, can_break);
    }
  }
};

}  // namespace

std::string HtmlToText(std::string_view html) {
  // The deleter frees the whole tree on every return path; the text has been copied into out by
  // then.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* output) { gumbo_destroy_output(&kGumboDefaultOptions, output); });
  if (!parsed || parsed->document == nullptr) return "";
  std::string out;
  bool can_break = false;
  Converter().Node(parsed->document, out, can_break);
  return std::string(Trim(out));
}

}  // namespace kd::mailer
