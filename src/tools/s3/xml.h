// A small XML reader for the answers of S3-compatible object stores (error documents, listings,
// multipart and copy results), and the escaper for the small documents we send them.
//
// Parse reads the whole document into a tree in one pass, linear in its size and without
// recursion. Only the five predefined entities and character references are known: a document
// type declaration is refused wherever it appears, so nothing can expand. Attributes are checked
// and dropped (the stores put nothing but xmlns there) and a name's prefix is dropped, so callers
// match local names. Text is kept byte for byte (no line-end or blank normalisation); the input is
// taken as UTF-8 and not otherwise validated. Everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"

namespace kd::s3::xml {

// The deepest nesting Parse accepts, the root being at depth 1: it bounds the tree that the
// callers (and the destructor) walk.
inline constexpr size_t kMaxDepth = 100;

struct Element {
  std::string name;  // the local name: a "prefix:" is removed
  // The character data directly inside this element, entities decoded, CDATA included,
  // concatenated in document order.
  std::string text;
  std::vector<Element> children;

  // The first child with the local name, or nullptr.
  const Element* Child(std::string_view name) const;
  // The text of the first child with the name, or "" when there is none.
  std::string ChildText(std::string_view name) const;
  // Every child with the name, in document order.
  std::vector<const Element*> Children(std::string_view name) const;
};

// Parses a whole document and returns its root element. Fails with "XML syntax error at byte N:
// ..." for anything that is not well-formed: mismatched or unclosed tags, text or a second element
// after the root, a missing root, a DOCTYPE, an unknown entity, a bad character reference (code
// point 0, a surrogate, above 0x10FFFF), a NUL byte, nesting deeper than kMaxDepth.
Result<Element> Parse(std::string_view document);

// The text with & < > " ' escaped as &amp; &lt; &gt; &quot; &apos;: safe in element text and in
// attribute values of either quote.
std::string Escape(std::string_view text);

}  // namespace kd::s3::xml
