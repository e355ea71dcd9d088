// Thumbnails with libvips: decode (EXIF orientation applied), resize with the linear filter in one
// of the thumb modes, encode as JPEG, PNG, GIF, TIFF or BMP.
//
// Untrusted images: only the JPEG, PNG, GIF, WebP, TIFF and BMP decoders are reachable (chosen by
// the file's signature, never by its name); the pixel count is read from the header and checked
// against the limit before a pixel is decoded; a truncated or corrupt image is an error. libvips
// starts once, on first use, with a single worker per pipeline (thumbnails run side by side
// already) and no operation cache (every image is new); its warnings are dropped.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::filesystem {

// The most pixels an image may have to be decoded, and a thumbnail to be made: 100 megapixels.
inline constexpr int64_t kMaxImagePixels = 100'000'000;

enum class ThumbMode {
  kCenter,  // "WxH": cover the box, crop the centre (one side 0: scale to the other)
  kTop,     // "WxHt": cover, crop anchored at the top
  kBottom,  // "WxHb": cover, crop anchored at the bottom
  kFit,     // "WxHf": fit inside the box, never enlarged, nothing cropped
};

struct ThumbSize {
  int width = 0;
  int height = 0;
  ThumbMode mode = ThumbMode::kCenter;
};

// "100x50", "100x50t", "100x50b", "100x50f", "0x50". Errors: "thumb size must be in WxH, WxHt,
// WxHb or WxHf format" and "thumb width and height cannot be zero at the same time".
Result<ThumbSize> ParseThumbSize(std::string_view text);

enum class ImageFormat { kJPEG, kPNG, kGIF, kTIFF, kBMP };

// The format the extension of a key names (".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff",
// ".bmp", any case); PNG for every other.
ImageFormat FormatForName(std::string_view name);

// The thumbnail of the encoded image. Errors name the cause: an unsupported format, an image
// over max_pixels (decided from its header), a corrupt or truncated image.
Result<std::string> MakeThumb(std::string_view image, const ThumbSize& size, ImageFormat format,
                              int64_t max_pixels = kMaxImagePixels);

// Starts libvips once (thread-safe); the error says why it could not start.
Result<> InitImages();

}  // namespace kd::filesystem
