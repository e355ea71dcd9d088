/*
 * Turns an encoded image held in memory into an encoded thumbnail by way of libvips. MakeThumb
 * drives the path: InitImages, Load, the EXIF rotation, PlanThumb (plain arithmetic on sizes),
 * ResizeTo, an optional crop and Encode. Rotation has to come before planning, because it can swap
 * the sides that the plan is computed from. libvips computes on demand, so much of the work set up
 * after Load runs only when Encode asks for pixels. ParseThumbSize and FormatForName prepare the
 * arguments from text and do not touch libvips.
 */
#include "tools/filesystem/thumb.h"

#include <fmt/core.h>
#include <vips/vips.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "tools/strings/strings.h"

namespace kd::filesystem {

namespace {

// ---- libvips

// An owned libvips image.
class Image {
 public:
  Image() = default;
  // Takes over the caller's reference. Null is accepted: Load wraps a failed copy this way and
  // then tests get().
  explicit Image(VipsImage* image) : image_(image) {}
  ~Image() {
    // This drops one reference, not necessarily the pixels: an image computed from this one holds
    // its own reference to it. That is why a step may replace its input while the result still
    // draws on it.
    if (image_) g_object_unref(image_);
  }
  // The source is left null, so the reference is released exactly once.
  Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
  Image& operator=(Image&& other) noexcept {
    if (this != &other) {
      if (image_) g_object_unref(image_);
      image_ = std::exchange(other.image_, nullptr);
    }
    return *this;
  }

  VipsImage* get() const { return image_; }
  // For libvips output parameters. The pointer is overwritten without a release, so call this only
  // on an empty Image, or the reference it held leaks.
  VipsImage** out() { return &image_; }
  int width() const { return vips_image_get_width(image_); }
  int height() const { return vips_image_get_height(image_); }

 private:
  VipsImage* image_ = nullptr;
};

// What libvips said about its last failure (its error buffer is emptied).
std::string VipsFailure() {
  char* text = vips_error_buffer_copy();
  std::string message = text ? text : "";
  g_free(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // Trailing newlines are gone by now, so a log such as "a\nb\n" becomes "a;b", with no separator
  // at the end.
  std::replace(message.begin(), message.end(), '\n', ';');
  return message.empty() ? "unknown libvips error" : message;
}

// Call this straight after the failing operation: the reason comes from libvips' shared error
// buffer, not from the status code.
std::unexpected<Error> VipsFail(std::string_view step) {
  return Failf("{}: {}", step, VipsFailure());
}

void DropLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// ---- Decoding

enum class Decoder { kJPEG, kPNG, kGIF, kWebP, kTIFF, kBMP, kNone };

Decoder DecoderFor(std::string_view data) {
  if (data.starts_with("\xFF\xD8\xFF")) return Decoder::kJPEG;
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return Decoder::kPNG;
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return Decoder::kGIF;
  // WEBP is one of several RIFF formats, so the tag at bytes 8 to 11 has to match as well. The
  // size test comes first because substr throws when its start lies past the end.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") {
    return Decoder::kWebP;
  }
  // The length is given explicitly because the signature contains a NUL, which would otherwise end
  // the literal early.
  if (data.starts_with(std::string_view("II*\0", 4)) ||
      data.starts_with(std::string_view("MM\0*", 4))) {
    return Decoder::kTIFF;
  }
  if (data.starts_with("BM")) return Decoder::kBMP;
  return Decoder::kNone;
}

// Reads four bytes, lowest first: 2C 01 00 00 gives 300, and FF FF FF FF gives -1. The caller must
// make sure that at + 4 does not pass the end of data.
int32_t LittleEndian32(std::string_view data, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return static_cast<int32_t>(value);
}

Result<> CheckPixels(int64_t width, int64_t height, int64_t max_pixels) {
  // Ruling out zero here also keeps the division below from dividing by zero.
  if (width <= 0 || height <= 0) return Failf("invalid image size {}x{}", width, height);
  // Dividing instead of multiplying cannot overflow and gives the same answer as width * height >
  // max_pixels. With a limit of 100 and a height of 3, the quotient is 33: a width of 33 (99
  // pixels) passes and 34 (102 pixels) is refused.
  if (width > max_pixels / height) {
    return Failf("image of {}x{} pixels is over the limit of {} pixels", width, height, max_pixels);
  }
  return {};
}

// Reads the header, checks the pixel count, and only then decodes. A truncated or corrupt image
// fails, never decodes with grey filler. A JPEG is decoded at a fraction of its size (1/2, 1/4,
// 1/8) when its shorter side then still has min_side pixels: the thumbnail needs no more, and
// that decode is several times faster.
Result<Image> Load(std::string_view data, int64_t max_pixels, int min_side) {
  using Loader = int (*)(void*, size_t, VipsImage**, ...);
  Loader load = nullptr;
  switch (DecoderFor(data)) {
    case Decoder::kJPEG:
      load = vips_jpegload_buffer;
      break;
    case Decoder::kPNG:
      load = vips_pngload_buffer;
      break;
    case Decoder::kGIF:
      load = vips_gifload_buffer;
      break;
    case Decoder::kWebP:
      load = vips_webpload_buffer;
      break;
    case Decoder::kTIFF:
      load = vips_tiffload_buffer;
      break;
    case Decoder::kBMP: {
      // The BMP decoder reads the whole image at once, so its header is checked here first.
      if (data.size() < 26) return Fail("invalid image: truncated BMP header");
      // The two fields fill bytes 18 to 25, hence the minimum of 26 bytes.
      const int64_t width = LittleEndian32(data, 18);
      // A negative height marks a BMP stored top row first, so only its magnitude counts. It is
      // widened before abs because the lowest 32-bit value has no positive 32-bit counterpart.
      const int64_t height = std::abs(static_cast<int64_t>(LittleEndian32(data, 22)));
      if (auto fits = CheckPixels(width, height, max_pixels); !fits) return Fail(fits.error());
      load = vips_magickload_buffer;
      break;
    }
    case Decoder::kNone:
      return Fail("unsupported image format");
  }
  Image image;
  // The loader reads the caller's bytes in place, so data must stay alive until the pixels are
  // copied into memory below.
  const int status = load(const_cast<char*>(data.data()), data.size(), image.out(), "fail_on",
                          VIPS_FAIL_ON_TRUNCATED, nullptr);
  if (status != 0) return VipsFail("invalid image");
  // For formats other than BMP this is the first size check; it works because opening has so far
  // read only the header.
  if (auto fits = CheckPixels(image.width(), image.height(), max_pixels); !fits) {
    return Fail(fits.error());
  }
  // The largest usable shrink wins. For a 4000x3000 JPEG and min_side 500, 3000 / 8 = 375 is too
  // small, but 3000 / 4 = 750 is enough, so it is decoded at a quarter of its size. If even 1/2 is
  // too small, the full-size image opened above is kept.
  if (DecoderFor(data) == Decoder::kJPEG && min_side > 0) {
    const int shorter = std::min(image.width(), image.height());
    for (int shrink : {8, 4, 2}) {
      if (shorter / shrink < min_side) continue;
      Image smaller;
      if (vips_jpegload_buffer(const_cast<char*>(data.data()), data.size(), smaller.out(),
                               "fail_on", VIPS_FAIL_ON_TRUNCATED, "shrink", shrink, nullptr) != 0) {
        return VipsFail("invalid image");
      }
      image = std::move(smaller);
      break;
    }
  }
  // Decoded now, within the limit: a truncated or corrupt body fails here, as an invalid image.
  Image decoded(vips_image_copy_memory(image.get()));
  if (decoded.get() == nullptr) return VipsFail("invalid image");
  // From here on the pixels are in memory, so later steps do not go back to data.
  return decoded;
}

// ---- Resizing

int Round(double value) { return std::max(1, static_cast<int>(std::lround(value))); }

// The image resized (linear filter) to exactly width x height.
Result<Image> ResizeTo(Image image, int width, int height) {
  // An image that already fits skips the resampler, and with it the alpha round trip.
  if (image.width() == width && image.height() == height) return image;
  const bool alpha = vips_image_hasalpha(image.get()) != 0;
  // Noted before image is replaced: premultiplying yields floating point samples, and the result
  // is cast back to this format at the end.
  const VipsBandFormat format = image.get()->BandFmt;
  // With alpha the colours are weighted by it, or transparent pixels bleed into the edges.
  if (alpha) {
    Image premultiplied;
    if (vips_premultiply(image.get(), premultiplied.out(), nullptr) != 0) {
      return VipsFail("resize");
    }
    image = std::move(premultiplied);
  }
  Image resized;
  // The scales are separate because the planned sides were rounded independently, so they may
  // differ slightly.
  const double hscale = static_cast<double>(width) / image.width();
  const double vscale = static_cast<double>(height) / image.height();
  if (vips_resize(image.get(), resized.out(), hscale, "vscale", vscale, "kernel",
                  VIPS_KERNEL_LINEAR, nullptr) != 0) {
    return VipsFail("resize");
  }
  // Rounding inside the resampler may leave the size a pixel off.
  if (resized.width() != width || resized.height() != height) {
    Image exact;
    // Padding comes first and cropping second, so either error is repaired: for a target of
    // 100x75, a result of 100x74 gains a copy of its last row, and one of 101x75 loses its last
    // column.
    if (vips_embed(resized.get(), exact.out(), 0, 0, std::max(width, resized.width()),
                   std::max(height, resized.height()), "extend", VIPS_EXTEND_COPY, nullptr) != 0) {
      return VipsFail("resize");
    }
    Image cropped;
    if (vips_extract_area(exact.get(), cropped.out(), 0, 0, width, height, nullptr) != 0) {
      return VipsFail("resize");
    }
    resized = std::move(cropped);
  }
  if (alpha) {
    // Undoes the weighting, since the encoders expect plain colours. The division by alpha has to
    // happen before the cast, while the samples are still floating point.
    Image straight;
    Image cast;
    if (vips_unpremultiply(resized.get(), straight.out(), nullptr) != 0 ||
        vips_cast(straight.get(), cast.out(), format, nullptr) != 0) {
      return VipsFail("resize");
    }
    resized = std::move(cast);
  }
  return resized;
}

// The steps MakeThumb carries out: a resize to width x height, then a crop given in the
// coordinates of the resized image. A crop_width of 0 means no crop.
struct Plan {
  int width = 0;  // the resized image
  int height = 0;
  int crop_left = 0;  // then the crop, when crop_width > 0
  int crop_top = 0;
  int crop_width = 0;
  int crop_height = 0;
};

// Expects positive source sides and a box with at least one side above zero, as Load and
// ParseThumbSize ensure. Products such as w * size.height are taken in double, so they cannot
// overflow int.
Plan PlanThumb(int source_width, int source_height, const ThumbSize& size) {
  const double w = source_width;
  const double h = source_height;
  Plan plan{source_width, source_height};
  // One free side follows the source's proportions, and the mode plays no part: 400x300 with
  // "100x0" gives 100x75. This branch may also enlarge.
  if (size.width == 0 || size.height == 0) {
    plan.width = size.width != 0 ? size.width : Round(w * size.height / h);
    plan.height = size.height != 0 ? size.height : Round(h * size.width / w);
    return plan;
  }
  if (size.mode == ThumbMode::kFit) {
    if (source_width <= size.width && source_height <= size.height) return plan;
    // Compares the proportions without dividing: a source wider than the box is bound by its
    // width, any other by its height. 400x300 into 100x50 gives 20000 > 30000, which is false, so
    // the height becomes 50 and the width 66.7, rounded to 67.
    if (w * size.height > h * size.width) {
      plan.width = size.width;
      plan.height = Round(h * size.width / w);
    } else {
      plan.height = size.height;
      plan.width = Round(w * size.height / h);
    }
    return plan;
  }
  // Cover the box, then crop it out.
  if (w * size.height < h * size.width) {
    // The side that reaches the box exactly is set, and the other overhangs: 400x300 for 100x50
    // becomes 100x75. The max keeps the crop rectangle inside the image whatever the rounding
    // does.
    plan.width = size.width;
    plan.height = std::max(size.height, Round(h * size.width / w));
  } else {
    plan.height = size.height;
    plan.width = std::max(size.width, Round(w * size.height / h));
  }
  plan.crop_width = size.width;
  plan.crop_height = size.height;
  // The horizontal crop is centred in each mode; only the vertical anchor varies. With 100x75
  // cropped to 100x50, crop_top is 0 for the top, 25 for the bottom and 12 for the centre.
  plan.crop_left = (plan.width - size.width) / 2;
  switch (size.mode) {
    case ThumbMode::kTop:
      plan.crop_top = 0;
      break;
    case ThumbMode::kBottom:
      plan.crop_top = plan.height - size.height;
      break;
    default:
      plan.crop_top = (plan.height - size.height) / 2;
      break;
  }
  return plan;
}

// ---- Encoding

// Encodes an sRGB image of 8-bit samples as an uncompressed, bottom-up BMP: 24 bits per pixel,
// or 32 with an alpha mask when the image has alpha.
Result<std::string> EncodeBMP(const Image& image) {
  Image srgb;
  Image bytes;
  // Brings other colour spaces, such as grey or CMYK, to 8-bit RGB, so that the loop below can
  // rely on three colour bytes per pixel.
  if (vips_colourspace(image.get(), srgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0 ||
      vips_cast_uchar(srgb.get(), bytes.out(), nullptr) != 0) {
    return VipsFail("encode BMP");
  }
  const int bands = vips_image_get_bands(bytes.get());
  if (bands != 3 && bands != 4) return Failf("encode BMP: {} bands", bands);
  size_t length = 0;
  unsigned char* pixels =
      static_cast<unsigned char*>(vips_image_write_to_memory(bytes.get(), &length));
  if (pixels == nullptr) return VipsFail("encode BMP");
  const int64_t width = bytes.width();
  const int64_t height = bytes.height();
  const bool alpha = bands == 4;
  // The longer header is the 40 bytes of the basic one plus 16 of masks, 4 of colour space and 48
  // of end points and gamma: 108.
  const uint32_t info_size = alpha ? 108 : 40;
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes, so row is 16.
  // Rows of 32 bits need no padding.
  const uint32_t row = static_cast<uint32_t>(alpha ? width * 4 : (width * 3 + 3) / 4 * 4);
  const uint32_t data_offset = 14 + info_size;
  // Sizes in a BMP are 32-bit. Under the default limit the pixels take at most 400,000,000 bytes,
  // which fits.
  const uint32_t image_size = row * static_cast<uint32_t>(height);

  std::string out;
  out.reserve(data_offset + image_size);
  auto put16 = [&out](uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  out += "BM";
  put32(data_offset + image_size);
  put32(0);
  put32(data_offset);
  put32(info_size);
  put32(static_cast<uint32_t>(width));
  // A positive height declares the rows bottom-up, which must match the order of the loop below.
  put32(static_cast<uint32_t>(height));
  put16(1);
  put16(alpha ? 32 : 24);
  put32(alpha ? 3 : 0);  // BI_BITFIELDS : BI_RGB
  put32(image_size);
  put32(2835);  // 72 dpi
  put32(2835);
  put32(0);
  put32(0);
  if (alpha) {
    put32(0x00FF0000);  // the masks of red, green, blue and alpha
    put32(0x0000FF00);
    put32(0x000000FF);
    put32(0xFF000000);
    put32(0x73524742);     // "sRGB"
    out.append(48, '\0');  // end points and gamma, unused for sRGB
  }
  for (int64_t y = height - 1; y >= 0; --y) {
    const unsigned char* line = pixels + y * width * bands;
    const size_t start = out.size();
    for (int64_t x = 0; x < width; ++x) {
      const unsigned char* p = line + x * bands;
      // BMP stores blue, green, red, while libvips delivers red, green, blue.
      out += static_cast<char>(p[2]);
      out += static_cast<char>(p[1]);
      out += static_cast<char>(p[0]);
      if (alpha) out += static_cast<char>(p[3]);
    }
    out.append(row - (out.size() - start), '\0');
  }
  g_free(pixels);
  return out;
}

// Stripping drops the metadata, orientation tag included, so the pixels must already be upright
// when they get here. libvips allocates the buffer, which is copied and then released with g_free.
Result<std::string> Encode(const Image& image, ImageFormat format) {
  if (format == ImageFormat::kBMP) return EncodeBMP(image);
  void* buffer = nullptr;
  size_t length = 0;
  int status = -1;
  switch (format) {
    case ImageFormat::kJPEG:
      status = vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 90, "strip", TRUE, nullptr);
      break;
    case ImageFormat::kGIF:
      status = vips_gifsave_buffer(image.get(), &buffer, &length, "strip", TRUE, nullptr);
      break;
    case ImageFormat::kTIFF:
      status = vips_tiffsave_buffer(image.get(), &buffer, &length, "strip", TRUE, nullptr);
      break;
    default:
      status = vips_pngsave_buffer(image.get(), &buffer, &length, "strip", TRUE, nullptr);
      break;
  }
  if (status != 0) return VipsFail("encode thumbnail");
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// The caller has already checked that the text is all digits, so the failure left is overflow:
// 2147483647 is accepted, 2147483648 is not.
Result<int> ParseDimension(std::string_view digits) {
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return Fail("thumb size is too large");
  }
  return value;
}

}  // namespace

Result<> InitImages() {
  static std::once_flag once;
  // Written only inside call_once, so later calls can read it without a lock. A failed start is
  // not retried: each later call returns the same error.
  static std::string* failure = nullptr;
  std::call_once(once, [] {
    if (VIPS_INIT("keldra") != 0) {
      failure = new std::string("libvips cannot start: " + VipsFailure());
      return;
    }
    // Thumbnails already run side by side, a worker each; every image is new, so cached
    // operations would only hold memory.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_leak_set(FALSE);
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      DropLog, nullptr);
  });
  if (failure) return Fail(*failure);
  return {};
}

Result<ThumbSize> ParseThumbSize(std::string_view text) {
  const auto format_error = [] {
    return Fail("thumb size must be in WxH, WxHt, WxHb or WxHf format");
  };
  auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  ThumbSize size;
  if (!text.empty()) {
    // "100x50t" sets kTop and leaves "100x50". An unknown letter, as in "100x50c", stays in the
    // text and fails the digit check below.
    switch (text.back()) {
      case 't':
        size.mode = ThumbMode::kTop;
        break;
      case 'b':
        size.mode = ThumbMode::kBottom;
        break;
      case 'f':
        size.mode = ThumbMode::kFit;
        break;
    }
    // kCenter has no letter of its own, so any other mode means that a suffix was recognised and
    // has to go.
    if (size.mode != ThumbMode::kCenter) text.remove_suffix(1);
  }
  const size_t x = text.find('x');
  // Splitting at the first x is enough: a second one lands in the height part and fails as a
  // non-digit. An empty side, as in "x50", fails too; a free side is written as 0.
  if (x == std::string_view::npos || !digits(text.substr(0, x)) || !digits(text.substr(x + 1))) {
    return format_error();
  }
  auto width = ParseDimension(text.substr(0, x));
  if (!width) return Fail(width.error());
  auto height = ParseDimension(text.substr(x + 1));
  if (!height) return Fail(height.error());
  if (*width == 0 && *height == 0) {
    return Fail("thumb width and height cannot be zero at the same time");
  }
  size.width = *width;
  size.height = *height;
  return size;
}

ImageFormat FormatForName(std::string_view name) {
  const size_t slash = name.rfind('/');
  // The directories go first, so that a dot in one of them is not taken for an extension:
  // "a.jpg/photo" gives PNG.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return ImageFormat::kPNG;
  const std::string extension = strings::ToLowerASCII(name.substr(dot));
  if (extension == ".jpg" || extension == ".jpeg") return ImageFormat::kJPEG;
  if (extension == ".gif") return ImageFormat::kGIF;
  if (extension == ".tif" || extension == ".tiff") return ImageFormat::kTIFF;
  if (extension == ".bmp") return ImageFormat::kBMP;
  return ImageFormat::kPNG;
}

Result<std::string> MakeThumb(std::string_view data, const ThumbSize& size, ImageFormat format,
                              int64_t max_pixels) {
  if (auto started = InitImages(); !started) return Fail(started.error());
  // Either side of the box may end up along either side of the image (EXIF rotations).
  auto loaded = Load(data, max_pixels, std::max(size.width, size.height));
  if (!loaded) return Fail(loaded.error());
  Image image;
  // Turns the pixels upright as the EXIF orientation says, which may swap width and height. The
  // plan below must therefore use the sizes of this image, not those of loaded.
  if (vips_autorot(loaded->get(), image.out(), nullptr) != 0) return VipsFail("invalid image");
  loaded = Image();

  const Plan plan = PlanThumb(image.width(), image.height(), size);
  // A thumbnail of an extreme size, or one that goes through an extreme intermediate size, is
  // refused like an oversized image.
  if (auto fits = CheckPixels(plan.width, plan.height, max_pixels); !fits) {
    return Fail(fits.error().Wrap("thumbnail"));
  }
  auto resized = ResizeTo(std::move(image), plan.width, plan.height);
  if (!resized) return Fail(resized.error());
  Image thumb = std::move(*resized);
  if (plan.crop_width > 0) {
    Image cropped;
    if (vips_extract_area(thumb.get(), cropped.out(), plan.crop_left, plan.crop_top,
                          plan.crop_width, plan.crop_height, nullptr) != 0) {
      return VipsFail("crop");
    }
    thumb = std::move(cropped);
  }
  // The pending resize and crop are computed while the encoder pulls pixels, so a failure in them
  // may be reported as an encoding error.
  return Encode(thumb, format);
}

}  // namespace kd::filesystem
