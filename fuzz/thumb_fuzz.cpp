// Thumbnail input: image headers checked and decoded within the pixel limit.
#include <cstdint>
#include <string_view>

#include "tools/filesystem/thumb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kd::filesystem::ThumbSize thumb_size{16, 16, kd::filesystem::ThumbMode::kCenter};
  (void)kd::filesystem::MakeThumb(std::string_view(reinterpret_cast<const char*>(data), size),
                                  thumb_size, kd::filesystem::ImageFormat::kPNG,
                                  /*max_pixels=*/1 << 22);
  return 0;
}
