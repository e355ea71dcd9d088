#include "fexpr/fexpr.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>

#include "tools/strings/strings.h"

namespace kd::fexpr {
namespace {

constexpr std::array<std::string_view, 12> kTokenTypeNames = {
    "eof",    "whitespace", "comment", "identifier", "function",    "text",
    "number", "sign",       "join",    "group",      "placeholder", "unexpected",
};

constexpr std::array<std::string_view, 16> kSignOpTexts = {
    "=", "!=", "~", "!~", "<", "<=", ">", ">=", "?=", "?!=", "?~", "?!~", "?<", "?<=", "?>", "?>=",
};

// Whether a code point shows as itself. Without the full Unicode tables this rejects what matters
// in messages: controls, format characters, separators other than the ASCII space, private use
// and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r < 0x600) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 ||
      r == 0x180E) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return !((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000);
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  const auto code = static_cast<uint32_t>(r);
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", code);
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", code);
  } else {
    out += fmt::format("\\U{:08x}", code);
  }
}

}  // namespace

std::string_view TokenTypeName(TokenType type) {
  const auto index = static_cast<size_t>(type);
  return index < kTokenTypeNames.size() ? kTokenTypeNames[index] : "unexpected";
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    size_t width = 1;
    const char32_t r = strings::DecodeRune(text, &width);
    if (r == strings::kInvalidRune) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text.substr(0, width));
    } else {
      AppendEscaped(out, r);
    }
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string_view SignOpText(SignOp op) {
  const auto index = static_cast<size_t>(op);
  return index < kSignOpTexts.size() ? kSignOpTexts[index] : "";
}

std::optional<SignOp> ParseSignOp(std::string_view text) {
  for (size_t i = 0; i < kSignOpTexts.size(); ++i) {
    if (kSignOpTexts[i] == text) return static_cast<SignOp>(i);
  }
  return std::nullopt;
}

bool IsAnyOp(SignOp op) { return op >= SignOp::kAnyEq; }

}  // namespace kd::fexpr
