// The XML answers of an S3-compatible store (error documents, listings, upload results).
#include <cstdint>
#include <string_view>

#include "tools/s3/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto document = kd::s3::xml::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (document) {
    (void)document->ChildText("Code");
    (void)document->Children("Contents");
  }
  return 0;
}
