// The plain-text alternative of an HTML mail body.
#pragma once

#include <string>
#include <string_view>

namespace kd::mailer {

// The text of the HTML: runs of whitespace folded to one space, a line break (CRLF) before each
// block element that follows text and for each <br>, "- " before list items, links written as
// "[text](href)" ("[LINK]" when the text is empty; no "(...)" without an href), and the
// content of scripts, styles, media, forms and templates left out. Trimmed.
std::string HtmlToText(std::string_view html);

}  // namespace kd::mailer
