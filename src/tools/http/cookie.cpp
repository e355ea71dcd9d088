/*
 * Builds the text of a Set-Cookie header from the fields of a Cookie. The value, path and domain
 * are filtered byte by byte before they are appended, so none of them can end its attribute early
 * with a semicolon or break the header line. Attributes follow in a fixed order, and unset ones
 * are left out.
 */
#include "tools/http/cookie.h"

#include <fmt/core.h>

#include "tools/http/serve_content.h"

namespace kd::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool ValidValueByte(unsigned char c) {
  return c > 0x20 && c < 0x7F && c != '"' && c != ',' && c != ';' && c != '\\';
}

// Looser than the value check: space, comma, quote and backslash pass, since only a semicolon ends
// an attribute.
bool ValidAttributeByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != ';'; }

template <class Valid>
std::string Filter(std::string_view text, Valid valid) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (valid(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Cookie::String() const {
  if (name.empty()) return {};
  // A bad name is refused, not filtered: dropping bytes could turn it into the name of another
  // cookie.
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return {};
  }
  std::string out = name;
  out += '=';
  std::string v = Filter(value, ValidValueByte);
  // A value with a space or comma is sent quoted; both were dropped above, so quoting is never
  // needed here.
  out += v;
  if (!path.empty()) out += "; Path=" + Filter(path, ValidAttributeByte);
  if (!domain.empty()) {
    std::string d = Filter(domain, ValidAttributeByte);
    // Drops one leading dot, so ".a.b" becomes "a.b"; a lone "." leaves nothing and the attribute
    // is omitted.
    if (!d.empty() && d.front() == '.') d.erase(0, 1);
    if (!d.empty()) out += "; Domain=" + d;
  }
  if (expires) out += "; Expires=" + FormatHTTPDate(*expires);
  if (max_age > 0) {
    out += fmt::format("; Max-Age={}", max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    // With no attribute sent, the browser applies its own default.
    case SameSite::kDefault:
      break;
  }
  return out;
}

}  // namespace kd::http
