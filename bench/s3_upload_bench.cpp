// A 200 MB object streamed into an S3-compatible store (npm s3rver from tests/support/s3, started
// here on loopback) through the storage writer, which uploads it in parts: the peak growth of
// this process's resident memory while it runs, and its time against writing the same bytes to
// the local store, in the same run.
//
//   ./build/bench/s3_upload_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/filesystem/blob.h"
#include "tools/filesystem/local.h"
#include "tools/filesystem/s3.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 200 << 20;
constexpr size_t kChunk = 1 << 20;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts the peer; its port, or 0.
int StartPeer(const std::string& dir, pid_t* pid) {
  int out[2];
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string script = std::string(KD_SOURCE_DIR) + "/tests/support/s3/s3_peer.mjs";
  std::vector<std::string> args = {"node", "--openssl-legacy-provider", script, "--dir", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) return 0;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return line.empty() ? 0 : std::atoi(line.c_str());
}

// Streams kSize bytes into the bucket under the key; seconds, or -1 on failure.
double Write(kd::filesystem::Bucket& bucket, const std::string& key) {
  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  const auto start = Clock::now();
  auto writer =
      bucket.NewWriter(kd::Context::Background(), key,
                       kd::filesystem::WriterOptions{.content_type = "application/octet-stream"});
  if (!writer) return -1;
  for (size_t written = 0; written < kSize; written += kChunk) {
    if (!(*writer)->Write(chunk)) return -1;
  }
  if (auto closed = (*writer)->Close(); !closed) {
    std::fprintf(stderr, "%s\n", closed.error().Message().c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kd_s3_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  pid_t pid = 0;
  const int port = StartPeer((dir / "store").string(), &pid);
  if (port == 0) {
    std::printf("s3_upload_bench: the S3 test peer did not start (node and tests/support/s3)\n");
    return 0;
  }

  auto local_driver = kd::filesystem::NewLocalDriver((dir / "local").string());
  kd::filesystem::Bucket local(std::move(*local_driver));
  const double local_seconds = Write(local, "big.bin");

  kd::s3::Config config{"kd-test", "us-east-1", "http://127.0.0.1:" + std::to_string(port),
                        "S3RVER",  "S3RVER",    true};
  kd::filesystem::Bucket bucket(std::move(*kd::filesystem::NewS3Driver(config)));
  // Resets the peak to the current size, so that the peak below is this upload's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss_before = StatusKB("VmRSS");
  const double s3_seconds = Write(bucket, "big.bin");
  const long peak = StatusKB("VmHWM");

  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  if (s3_seconds < 0 || local_seconds < 0) {
    std::printf("s3_upload_bench: a write failed\n");
    return 1;
  }
  std::printf("s3 upload of 200 MB in 6 MiB parts, 5 at once: peak RSS growth %.1f MB\n",
              (peak - rss_before) / 1024.0);
  std::printf(
      "s3 upload: %.0f MB/s, local store: %.0f MB/s, s3 ratio: %.2f (local time / s3 time)\n",
      200 / s3_seconds, 200 / local_seconds, local_seconds / s3_seconds);
  return 0;
}
