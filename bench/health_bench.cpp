// GET /api/health over keep-alive loopback HTTP with wrk (2 threads, 64 connections): the real
// `keldra serve` (default middlewares, request log into the database) against a bare Beast server
// in this process that writes the same answer, in alternating rounds. Prints our requests per
// second, "health ratio: X.XX" (bare / ours) and the resident memory of the idle server.
#include <fmt/core.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_bench.h"

namespace {

constexpr char kHealthBody[] = "{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}\n";

// `keldra serve` on a free port in a temporary folder.
class KeldraProcess {
 public:
  KeldraProcess() {
    char pattern[] = "/tmp/kd-health-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string out = dir_ + "/out.txt";
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      execl(KD_BINARY_PATH, KD_BINARY_PATH, "serve", "--http", "127.0.0.1:0", nullptr);
      _exit(127);
    }
    static const std::regex started(R"(Server started at \S*http://(127\.0\.0\.1:\d+))");
    for (int i = 0; i < 500 && address_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(out);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (std::regex_search(text, m, started)) address_ = m[1];
    }
  }
  ~KeldraProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  const std::string& Address() const { return address_; }

  // Resident memory in KiB ("VmRSS" of the process).
  long RSSKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace

int main() {
  KeldraProcess keldra;
  if (keldra.Address().empty()) {
    fmt::print(stderr, "keldra serve did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle_rss = keldra.RSSKiB();
  kd::bench::BareServer bare(kHealthBody, 2);

  const int rounds = 5;
  const int seconds = 3;
  std::vector<double> bare_rps, ours_rps;
  for (int i = 0; i < rounds; ++i) {
    const std::string ours_url = "http://" + keldra.Address() + "/api/health";
    const std::string bare_url = "http://" + bare.Address() + "/api/health";
    // Alternate which side goes first, so a warming machine favours neither.
    if (i % 2 == 0) {
      bare_rps.push_back(kd::bench::Wrk(bare_url, seconds, 2, 64));
      ours_rps.push_back(kd::bench::Wrk(ours_url, seconds, 2, 64));
    } else {
      ours_rps.push_back(kd::bench::Wrk(ours_url, seconds, 2, 64));
      bare_rps.push_back(kd::bench::Wrk(bare_url, seconds, 2, 64));
    }
  }
  const double b = kd::bench::Median(bare_rps), r = kd::bench::Median(ours_rps);
  fmt::print("idle RSS of keldra serve: {:.1f} MiB\n", idle_rss / 1024.0);
  fmt::print("bare: {:.0f} req/s, keldra: {:.0f} req/s\n", b, r);
  if (b == 0 || r == 0) {
    fmt::print("health ratio: unavailable (wrk did not run)\n");
    return 1;
  }
  fmt::print("health ratio: {:.2f}\n", b / r);
  return 0;
}
