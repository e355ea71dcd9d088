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

}  // namespace

int main() {
  kd::bench::KeldraProcess keldra;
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
