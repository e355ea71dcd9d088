// Small files of known types for the storage tests.
#pragma once

#include <string_view>

namespace kd::filesystem::test {

// A 1x1 transparent PNG.
inline constexpr std::string_view kTinyPNG(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDATx\x9c\x63\0\x01\0\0\x05\0\x01\r\n-\xb4\0\0\0\0IEND\xae\x42`\x82",
    67);

inline constexpr std::string_view kSVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"></svg>\n";

inline constexpr std::string_view kPDF =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";

}  // namespace kd::filesystem::test
