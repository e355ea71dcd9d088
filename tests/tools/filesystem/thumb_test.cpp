// Thumbnails of real images made here with libvips: every resize mode by the decoded size and
// the colours where they must be, EXIF orientation, the output formats, and images refused
// cleanly (corrupt, truncated, or too many pixels by their header).
#include "tools/filesystem/thumb.h"

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include "tools/filesystem/store_fixture.h"

namespace kd::filesystem {
namespace {

// One colour with 8 bits per channel. MakeImage drops the alpha when it writes three bands.
struct Rgba {
  unsigned char r, g, b, a;
};

// An image whose left half has one colour and right half another.
std::string MakeImage(int width, int height, Rgba left, Rgba right, bool alpha, const char* suffix,
                      int orientation = 0) {
  const int bands = alpha ? 4 : 3;
  // The cast comes first so that the whole product is computed in size_t and not in int.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Integer division: with an odd width the right half is one column wider.
      const Rgba& c = x < width / 2 ? left : right;
      // Rows follow each other without padding, and the bands of a pixel lie together. In an RGB
      // image 400 wide, the pixel x = 1, y = 2 starts at (2 * 400 + 1) * 3 = 2403.
      unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * bands];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      if (alpha) p[3] = c.a;
    }
  }
  VipsImage* raw = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                   bands, VIPS_FORMAT_UCHAR);
  VipsImage* image = nullptr;
  // The copy gets the sRGB tag and holds its own reference to raw, so raw can be released before
  // anything is encoded.
  EXPECT_EQ(vips_copy(raw, &image, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
  g_object_unref(raw);
  // Sets only the tag and leaves the pixels unturned, as a camera does. With 0 the tag is not
  // written at all.
  if (orientation != 0) vips_image_set_int(image, "orientation", orientation);
  void* buffer = nullptr;
  size_t length = 0;
  // The suffix picks the encoder, for example ".png". libvips allocates the buffer, so it is freed
  // with g_free once its bytes are in the string.
  EXPECT_EQ(vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr), 0);
  g_object_unref(image);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// Plain values copied out of the image, so callers never hold a libvips object. A failed decode
// leaves the zeros and no samples, and orientation 0 also stands for a missing tag.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  int orientation = 0;
  std::vector<std::vector<double>> samples;  // at the points asked for
};

// Reads size and tag as stored, without applying the orientation. The image refers to the memory
// of data, which must stay alive until the unref below. Samples come back in the order of the
// points.
Decoded Decode(const std::string& data, const std::vector<std::pair<int, int>>& points = {}) {
  Decoded out;
  VipsImage* image = vips_image_new_from_buffer(data.data(), data.size(), "", nullptr);
  if (image == nullptr) {
    ADD_FAILURE() << "cannot decode: " << vips_error_buffer();
    // libvips appends to one error buffer, so it is emptied to keep this message out of a later
    // failure.
    vips_error_clear();
    return out;
  }
  out.width = vips_image_get_width(image);
  out.height = vips_image_get_height(image);
  out.bands = vips_image_get_bands(image);
  // Asking for a tag that is absent is an error in libvips, so its presence is checked first.
  if (vips_image_get_typeof(image, "orientation") != 0) {
    vips_image_get_int(image, "orientation", &out.orientation);
  }
  for (const auto& [x, y] : points) {
    double* vector = nullptr;
    int n = 0;
    EXPECT_EQ(vips_getpoint(image, &vector, &n, x, y, nullptr), 0);
    // One double per band, copied before the array from libvips is freed.
    out.samples.emplace_back(vector, vector + n);
    g_free(vector);
  }
  g_object_unref(image);
  return out;
}

enum class Colour { kRed, kBlue };

// The wide margins allow for JPEG loss and resampling, while an even blend of the two, about 128
// in both channels, counts as neither. Fewer than three bands cannot be judged and give false.
bool Looks(const std::vector<double>& pixel, Colour colour) {
  if (pixel.size() < 3) return false;
  return colour == Colour::kRed ? pixel[0] > 200 && pixel[2] < 60 : pixel[2] > 200 && pixel[0] < 60;
}

constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kGreen{0, 200, 0, 255};

class ThumbTest : public test::StoreTest {
 protected:
  // Runs once before the first test of the suite. The helpers above call libvips directly, so it
  // has to be ready before any image is made.
  static void SetUpTestSuite() { ASSERT_TRUE(InitImages()); }
};

TEST_F(ThumbTest, EveryModeOfAnOrientedJPEG) {
  // Stored 400x200, red left and blue right; orientation 6 shows it turned a quarter clockwise:
  // 200x400, red on top and blue below.
  const std::string jpeg = MakeImage(400, 200, kRed, kBlue, false, ".jpg", 6);
  // If the encoder lost the tag, every size below would fail for a reason that has nothing to do
  // with thumbnails.
  ASSERT_EQ(Decode(jpeg).orientation, 6);
  ASSERT_TRUE(system_->Upload(jpeg, "photos/tall.jpg"));

  struct Case {
    std::string size;
    int width;
    int height;
    Colour top;  // near the top and the bottom of the thumbnail's middle column
    Colour bottom;
  };
  // Sizes refer to the upright 200x400 image. A zero side follows the ratio: 0x100 gives 200 * 100
  // / 400 = 50 wide. 100x100 scales to 100x200 and crops: the centre keeps both colours, t only
  // the red top and b only the blue bottom. f fits the whole image in the box and does not enlarge
  // it, so 1000x1000f stays 200x400, whereas 300x0 does grow to 300x600.
  const std::vector<Case> cases = {
      {"100x0", 100, 200, Colour::kRed, Colour::kBlue},
      {"0x100", 50, 100, Colour::kRed, Colour::kBlue},
      {"100x100", 100, 100, Colour::kRed, Colour::kBlue},
      {"100x100t", 100, 100, Colour::kRed, Colour::kRed},
      {"100x100b", 100, 100, Colour::kBlue, Colour::kBlue},
      {"100x100f", 50, 100, Colour::kRed, Colour::kBlue},
      {"1000x1000f", 200, 400, Colour::kRed, Colour::kBlue},
      {"40x30", 40, 30, Colour::kRed, Colour::kBlue},
      {"300x0", 300, 600, Colour::kRed, Colour::kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string key = "photos/thumbs/" + c.size + "_tall.jpg";
    auto made = system_->CreateThumb("photos/tall.jpg", key, c.size);
    ASSERT_TRUE(made) << made.error().Message();
    // Samples lie a tenth of the height from either end, clear of the blurred border between the
    // colours. For 40x30 they are (20, 3) and (20, 27).
    const Decoded thumb =
        Decode(Stored(key), {{c.width / 2, c.height / 10}, {c.width / 2, c.height * 9 / 10}});
    EXPECT_EQ(thumb.width, c.width);
    EXPECT_EQ(thumb.height, c.height);
    // The pixels are already turned, so a viewer that found 6 here would turn them a second time.
    EXPECT_NE(thumb.orientation, 6);
    ASSERT_EQ(thumb.samples.size(), 2u);
    EXPECT_TRUE(Looks(thumb.samples[0], c.top));
    EXPECT_TRUE(Looks(thumb.samples[1], c.bottom));
    EXPECT_EQ(system_->Attributes(key)->content_type, "image/jpeg");
  }
}

TEST_F(ThumbTest, OutputFormatsFollowTheThumbKey) {
  // Transparent on the left, green on the right.
  const std::string png = MakeImage(300, 150, kClear, kGreen, true, ".png");
  ASSERT_TRUE(system_->Upload(png, "a/clear.png"));
  struct Case {
    std::string key;
    std::string signature;
    int bands;
  };
  // The extension of the thumb key picks the encoder in either letter case; webp and a key without
  // extension fall back to PNG. JPEG has no alpha, hence three bands where the others have four.
  const std::vector<Case> cases = {
      {"t/x.png", "\x89PNG", 4},  {"t/x.jpg", "\xFF\xD8\xFF", 3}, {"t/x.JPEG", "\xFF\xD8\xFF", 3},
      {"t/x.gif", "GIF8", 4},     {"t/x.tiff", "II*", 4},         {"t/x.bmp", "BM", 4},
      {"t/x.webp", "\x89PNG", 4}, {"t/x", "\x89PNG", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto made = system_->CreateThumb("a/clear.png", c.key, "60x30");
    ASSERT_TRUE(made) << made.error().Message();
    const std::string thumb = Stored(c.key);
    EXPECT_TRUE(thumb.starts_with(c.signature));
    // 300x150 and 60x30 have the same ratio, so nothing is cropped and the colours meet at x = 30.
    // Both points are well inside their half.
    const Decoded decoded = Decode(thumb, {{5, 15}, {55, 15}});
    EXPECT_EQ(decoded.width, 60);
    EXPECT_EQ(decoded.height, 30);
    EXPECT_EQ(decoded.bands, c.bands);
    ASSERT_EQ(decoded.samples.size(), 2u);
    if (c.bands == 4) {
      EXPECT_LT(decoded.samples[0][3], 10) << "left stays transparent";
    }
    // The source green is 200, so 150 leaves room for lossy encoding and GIF palettes.
    EXPECT_GT(decoded.samples[1][1], 150) << "right stays green";
    // The recorded type is that of the PNG original in every row, even where the thumbnail's bytes
    // are JPEG or GIF.
    EXPECT_EQ(system_->Attributes(c.key)->content_type, "image/png");
  }

  // GIF and BMP originals decode too.
  ASSERT_TRUE(system_->Upload(MakeImage(120, 80, kRed, kBlue, false, ".gif"), "a/flag.gif"));
  ASSERT_TRUE(system_->CreateThumb("a/flag.gif", "t/flag.gif", "0x40"));
  EXPECT_EQ(Decode(Stored("t/flag.gif")).width, 60);
  // Uses the 60x30 BMP thumbnail written by the loop above as an original, so this step depends on
  // that row. At 30 wide its height becomes 15.
  ASSERT_TRUE(system_->Copy("t/x.bmp", "a/pic.bmp"));
  ASSERT_TRUE(system_->CreateThumb("a/pic.bmp", "t/from_bmp.png", "30x0"));
  EXPECT_EQ(Decode(Stored("t/from_bmp.png")).height, 15);
}

TEST_F(ThumbTest, ThumbnailsAreMadeSideBySide) {
  ASSERT_TRUE(system_->Upload(MakeImage(300, 200, kRed, kBlue, false, ".jpg"), "p/photo.jpg"));
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated. The loop after the joins reads them.
  std::vector<std::string> failures(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &failures] {
      const std::string key = fmt::format("p/thumbs/{}.png", i);
      // Every thread asks for a different size, from 20x10 to 25x15, so results swapped between
      // threads would show up as wrong dimensions.
      auto made = system_->CreateThumb("p/photo.jpg", key, fmt::format("{}x{}", 20 + i, 10 + i));
      if (!made) failures[i] = made.error().Message();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(failures[i], "");
    const Decoded thumb = Decode(Stored(fmt::format("p/thumbs/{}.png", i)));
    EXPECT_EQ(thumb.width, 20 + i);
    EXPECT_EQ(thumb.height, 10 + i);
  }
}

// A PNG whose header declares the size; its pixels are a token few bytes.
std::string PNGHeader(uint32_t width, uint32_t height) {
  // Builds one chunk: length, type, data, CRC. The length counts the data alone, while the CRC
  // covers type and data. Both are written high byte first, so 13 bytes of data give 00 00 00 0D.
  auto chunk = [](std::string_view type, std::string_view data) {
    std::string out;
    const auto length = static_cast<uint32_t>(data.size());
    for (int i = 3; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    std::string body = std::string(type) + std::string(data);
    out += body;
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return out;
  };
  std::string ihdr;
  // Width and height are big-endian too: 100000 is 00 01 86 A0.
  for (uint32_t v : {width, height}) {
    for (int i = 3; i >= 0; --i) ihdr += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // The explicit length keeps the zero bytes, at which a plain C string would end. Together with
  // the two sizes this makes the 13 bytes of an IHDR.
  ihdr += std::string("\x08\x02\0\0\0", 5);  // 8-bit RGB, no interlace
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x63\0\0\0\x01\0\x01", 9)) + chunk("IEND", "");
}

TEST_F(ThumbTest, BadImagesAndSizesAreRefusedCleanly) {
  const std::string jpeg = MakeImage(200, 100, kRed, kBlue, false, ".jpg");
  // Large enough that most of it is compressed pixels, so the cut falls among them.
  const std::string large = MakeImage(1200, 800, kRed, kBlue, false, ".jpg");
  const std::string cut = large.substr(0, large.size() * 3 / 4);
  // Decode is given no points and so needs only the header. That it succeeds shows the cut case
  // below must be caught while reading pixels.
  ASSERT_EQ(Decode(cut).width, 1200) << "the header is whole";
  struct Case {
    std::string name;
    std::string content;
    std::string size;
    std::string error;  // a part of the message
  };
  // The size rows use a good JPEG, so only the size can be at fault; 20000x20000 is 400,000,000
  // pixels. The corrupt row starts with a JPEG signature and is therefore an invalid image, while
  // plain text matches no format and is unsupported. 100000x100000 is 10,000,000,000 pixels, a
  // product that does not fit in 32 bits.
  const std::vector<Case> cases = {
      {"zero", jpeg, "0x0", "thumb width and height cannot be zero at the same time"},
      {"no x", jpeg, "100", "thumb size must be in WxH, WxHt, WxHb or WxHf format"},
      {"bad mode", jpeg, "100x100z", "thumb size must be in WxH, WxHt, WxHb or WxHf format"},
      {"signs", jpeg, "-1x10", "thumb size must be in WxH, WxHt, WxHb or WxHf format"},
      {"huge thumb", jpeg, "20000x20000", "over the limit of 100000000 pixels"},
      {"truncated header", jpeg.substr(0, 300), "50x50", "invalid image"},
      {"truncated pixels", cut, "50x50", "invalid image"},
      {"corrupt", std::string("\xFF\xD8\xFF") + std::string(500, '\x42'), "50x50", "invalid image"},
      {"too many pixels", PNGHeader(100000, 100000), "50x50",
       "image of 100000x100000 pixels is over the limit of 100000000 pixels"},
      {"not an image", "just some text", "50x50", "unsupported image format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(system_->Upload(c.content, "bad/original"));
    auto made = system_->CreateThumb("bad/original", "bad/thumb.png", c.size);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().Message().find(c.error), std::string::npos) << made.error().Message();
    // A refused thumbnail must leave nothing behind. All rows share this key, so a leftover would
    // fail the later rows as well.
    EXPECT_EQ(system_->Exists("bad/thumb.png"), false);
  }

  // A missing original must still be recognisable as not found, and not be reported as a bad
  // image.
  auto missing = system_->CreateThumb("bad/missing.jpg", "bad/thumb.png", "10x10");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
}

TEST(ThumbSizeTest, ParsesEveryForm) {
  // Without a letter the mode is kCenter. A zero side is kept as 0 here, since the parser does not
  // know the image's ratio.
  const std::vector<std::tuple<std::string, int, int, ThumbMode>> cases = {
      {"100x50", 100, 50, ThumbMode::kCenter},  {"100x50t", 100, 50, ThumbMode::kTop},
      {"100x50b", 100, 50, ThumbMode::kBottom}, {"100x50f", 100, 50, ThumbMode::kFit},
      {"0x50", 0, 50, ThumbMode::kCenter},      {"7x0f", 7, 0, ThumbMode::kFit},
  };
  for (const auto& [text, width, height, mode] : cases) {
    auto size = ParseThumbSize(text);
    ASSERT_TRUE(size) << text;
    EXPECT_EQ(size->width, width);
    EXPECT_EQ(size->height, height);
    EXPECT_EQ(size->mode, mode);
  }
  // Nothing is trimmed or guessed: both numbers, a lower-case x and at most one mode letter are
  // required, and a space at either end is refused.
  for (const char* bad : {"", "x", "10x", "x10", "10x10tt", "10X10", " 10x10", "10x10 "}) {
    EXPECT_FALSE(ParseThumbSize(bad)) << bad;
  }
}

}  // namespace
}  // namespace kd::filesystem
