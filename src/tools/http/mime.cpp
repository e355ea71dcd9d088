/*
 * Maps a file name or a file's leading bytes to a MIME type string. The two public functions work
 * independently and share no state: one scans a table of extensions, the other runs a chain of
 * content checks in which the first match wins. That chain goes from exact evidence to guesswork:
 * byte order marks, fixed signatures, container brands, markup, then a UTF-8 test that separates
 * text from binary. Returned views point at string literals, so they stay valid for the whole run.
 */
#include "tools/http/mime.h"

#include <cstdint>

#include "tools/strings/strings.h"

namespace kd::http {

namespace {

struct Extension {
  // Keeps the leading dot, because TypeByExtension looks up the suffix with its dot.
  std::string_view extension;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".m4a", "audio/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

struct Signature {
  // Entries that contain a zero byte pass their length explicitly; built from the bare literal,
  // the view would end at the first zero.
  std::string_view prefix;
  std::string_view type;
};

// Exact byte prefixes; RIFF and ISO media containers are told apart by DetectContentType.
constexpr Signature kSignatures[] = {
    {"%PDF-", "application/pdf"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/gzip"},
    {"7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
    {"Rar!\x1A\x07", "application/vnd.rar"},
    {"OggS", "application/ogg"},
    {"ID3", "audio/mpeg"},
    {"fLaC", "audio/flac"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {std::string_view("\0asm", 4), "application/wasm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
};

// Tags that open an HTML document; each must be followed by a space or ">".
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A text shorter than the prefix never matches.
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strings::EqualFoldASCII(text.substr(0, prefix.size()), prefix);
}

// Returns an empty view when no markup is recognised, which tells the caller to go on to the text
// test. Leading white space is skipped first, so an indented document still matches.
std::string_view DetectMarkup(std::string_view head) {
  while (!head.empty() && IsSpace(head.front())) head.remove_prefix(1);
  if (head.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (std::string_view tag : kHtmlTags) {
    if (!StartsWithFold(head, tag)) continue;
    // A comment opener counts whatever follows it, so "<!--x" is HTML.
    if (tag == "<!--") return "text/html; charset=utf-8";
    // A tag without its terminator moves on to the next one instead of giving up: "<body>" matches
    // "<B" first, fails on the "o", and is then found as "<BODY". A tag that ends exactly at the
    // end of head does not count.
    if (head.size() > tag.size() && (head[tag.size()] == ' ' || head[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  return {};
}

// Bytes that do not occur in text: control characters other than tab, line feed, form feed,
// carriage return and escape.
bool IsBinaryByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Whether the bytes are UTF-8 text. A character cut by the end of a full-length head counts as
// text: the cut is ours, not the file's.
bool IsText(std::string_view head, bool cut) {
  while (!head.empty()) {
    // Unsigned, since a plain char may be negative and the comparisons with 0xC2 and above would
    // then fail.
    const auto b0 = static_cast<uint8_t>(head.front());
    // Must come before decoding, because control characters are valid UTF-8 and would pass as
    // text.
    if (IsBinaryByte(b0)) return false;
    size_t length;
    if (strings::DecodeRune(head, &length) != strings::kInvalidRune) {
      head.remove_prefix(length);
      continue;
    }
    // Length of the sequence that the lead byte announces; 0 for a byte that cannot start one,
    // such as a stray continuation byte.
    const size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    // Only a sequence running off the end of a cut head is excused. With E2 82 as the last two
    // bytes, want is 3 and 2 are left, so the check goes on; in a shorter, complete file the same
    // bytes mean binary.
    if (!cut || want == 0 || head.size() >= want) return false;
    for (size_t i = 1; i < head.size(); ++i) {
      if ((static_cast<uint8_t>(head[i]) & 0xC0) != 0x80) return false;
    }
    return true;
  }
  // Also reached for empty input, so an empty file is typed as plain text.
  return true;
}

}  // namespace

std::string_view TypeByExtension(std::string_view filename) {
  // The last dot decides: "a.tar.gz" is looked up as ".gz".
  const size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t slash = filename.rfind('/');
  // A dot inside a directory name is no extension: "v1.2/readme" has its last slash after its last
  // dot and yields nothing.
  if (slash != std::string_view::npos && slash > dot) return {};
  const std::string_view extension = filename.substr(dot);
  for (const Extension& known : kExtensions) {
    if (strings::EqualFoldASCII(known.extension, extension)) return known.type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view head) {
  // A head of exactly kSniffLength bytes counts as cut too, as the caller may have read just that
  // much of a longer file.
  const bool cut = head.size() >= kSniffLength;
  if (cut) head = head.substr(0, kSniffLength);
  // Byte order marks are tested ahead of everything else: the UTF-16 ones are not valid UTF-8 and
  // would end up as binary. A marked file is reported as plain text even when markup follows.
  if (head.starts_with("\xEF\xBB\xBF")) return kTextPlain;
  if (head.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (head.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  for (const Signature& signature : kSignatures) {
    // No prefix in the table begins another, so the order of its entries does not affect the
    // result.
    if (head.starts_with(signature.prefix)) return signature.type;
  }
  // Twelve bytes cover the tag, a four-byte size that is skipped, and the form name at offset 8.
  // An unlisted form falls through to the later checks.
  if (head.size() >= 12 && head.starts_with("RIFF")) {
    const std::string_view form = head.substr(8, 4);
    if (form == "WEBP") return "image/webp";
    if (form == "WAVE") return "audio/wav";
    if (form == "AVI ") return "video/x-msvideo";
  }
  // ISO media files open with a "ftyp" box whose brand names the kind.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    const std::string_view brand = head.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "image/avif";
    if (brand == "heic" || brand == "heix") return "image/heic";
    if (brand == "qt  ") return "video/quicktime";
    if (brand == "M4A ") return "audio/mp4";
    // Any other brand is reported as MP4.
    return "video/mp4";
  }
  // Has to precede IsText, which would accept HTML and XML as plain text.
  if (std::string_view markup = DetectMarkup(head); !markup.empty()) return markup;
  if (IsText(head, cut)) return kTextPlain;
  return kOctetStream;
}

}  // namespace kd::http
