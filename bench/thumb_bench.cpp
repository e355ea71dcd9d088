// Thumbnails of a 4000x3000 JPEG to 100x100 (centre crop): the storage's CreateThumb against the
// vipsthumbnail command on the same file, in the same run. vipsthumbnail makes all its
// thumbnails in one process, so its start is spread over them.
//
//   ./build/bench/thumb_bench [count]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/filesystem/filesystem.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10;
  const fs::path dir = fs::temp_directory_path() / ("kd-thumb-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "cli");
  const fs::path original = dir / "photo.jpg";
  // A photo-sized image with detail everywhere (noise over a gradient), saved as a JPEG.
  const std::string make = "vips gaussnoise " + (dir / "noise.v").string() +
                           " 4000 3000 --mean 128 --sigma 40 && vips cast " +
                           (dir / "noise.v").string() + " " + original.string() + "[Q=85] uchar";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "the vips command (libvips-tools) is needed to make the test image\n");
    return 1;
  }

  auto store = kd::filesystem::System::NewLocal((dir / "store").string());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
    return 1;
  }
  if (auto r = (*store)->Upload(ReadFile(original), "r/photo.jpg"); !r) {
    std::fprintf(stderr, "upload: %s\n", r.error().Message().c_str());
    return 1;
  }
  // Once before timing: libvips starts on first use.
  if (auto r = (*store)->CreateThumb("r/photo.jpg", "r/warm_photo.jpg", "100x100"); !r) {
    std::fprintf(stderr, "thumb: %s\n", r.error().Message().c_str());
    return 1;
  }

  std::string inputs;
  for (int i = 0; i < count; ++i) {
    const fs::path copy = dir / "cli" / ("photo" + std::to_string(i) + ".jpg");
    fs::copy_file(original, copy);
    inputs += " " + copy.string();
  }

  const auto ours_start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string key = "r/thumbs_photo.jpg/100x100_" + std::to_string(i) + "_photo.jpg";
    if (auto r = (*store)->CreateThumb("r/photo.jpg", key, "100x100"); !r) {
      std::fprintf(stderr, "thumb: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  const double ours = std::chrono::duration<double, std::milli>(Clock::now() - ours_start).count();

  const std::string cli =
      "vipsthumbnail" + inputs + " --size 100x100 --smartcrop centre -o tn_%s.jpg";
  const auto cli_start = Clock::now();
  if (std::system(cli.c_str()) != 0) {
    std::fprintf(stderr, "vipsthumbnail failed\n");
    return 1;
  }
  const double theirs = std::chrono::duration<double, std::milli>(Clock::now() - cli_start).count();

  std::printf("thumbnails: %d of a 4000x3000 JPEG to 100x100\n", count);
  std::printf("CreateThumb: %.1f ms each\n", ours / count);
  std::printf("vipsthumbnail: %.1f ms each\n", theirs / count);
  std::printf("thumb ratio: %.2f\n", ours / theirs);
  fs::remove_all(dir);
  return 0;
}
