// 100 record creates in one POST /api/batch against the same 100 creates sent one by one, both
// over one keep-alive loopback connection to `keldra serve` (the best of a few rounds each).
// Prints "batch ratio: X" (the time of the single creates / the time of the batch).
//
//   ./build/bench/batch_bench
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/app/base_app.h"
#include "core/collections/collection.h"
#include "core/settings/settings.h"
#include "http_bench.h"
#include "migrations/migrations.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCreates = 100;
constexpr int kRounds = 5;

// Reads one answer (head and a body of Content-Length bytes) off a keep-alive connection; its
// status, 0 on failure.
int ReadAnswer(int fd, std::string& pending) {
  char chunk[65536];
  while (true) {
    const size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      const size_t at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(pending.substr(at + 16));
      if (pending.size() >= head_end + 4 + length) {
        const int status = std::stoi(pending.substr(9, 3));
        pending.erase(0, head_end + 4 + length);
        return status;
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    pending.append(chunk, static_cast<size_t>(n));
  }
}

std::string Post(const std::string& address, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: " + address +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kd-batch-bench-XXXXXX";
  const std::string data_dir = std::string(mkdtemp(pattern)) + "/qm_kd_data";
  {
    kd::core::BaseAppConfig config;
    config.DataDir = data_dir;
    kd::core::App app = kd::core::NewBaseApp(config);
    kd::bench::Check(app.Bootstrap(), "bootstrap");
    if (!kd::migrations::RunSystemMigrations(app)) return 1;
    auto items = kd::core::NewBaseCollection("items");
    items->CreateRule = "";
    kd::bench::Check(items->Fields.AddMarshaledJSON(R"([{"name":"title","type":"text"}])"),
                     "fields");
    kd::bench::Check(app.Save(items), "items");
    auto settings = app.Settings()->Clone();
    settings->Batch.Enabled = true;
    settings->Batch.MaxRequests = kCreates;
    settings->Batch.Timeout = 60;
    kd::bench::Check(kd::core::SaveSettings(app, *settings), "settings");
    (void)app.ResetBootstrapState();
  }
  kd::bench::KeldraProcess keldra(data_dir);
  const std::string address = keldra.Address();
  const int fd = address.empty() ? -1 : kd::bench::ConnectTCP(address);
  if (fd < 0) {
    std::fprintf(stderr, "keldra serve did not start\n");
    return 1;
  }
  const std::string path = "/api/collections/items/records";
  const std::string single = Post(address, path, R"({"title":"created alone"})");
  std::string requests;
  for (int i = 0; i < kCreates; ++i) {
    if (i > 0) requests += ',';
    requests +=
        R"({"method":"POST","url":")" + path + R"(","body":{"title":"created in a batch"}})";
  }
  const std::string batch = Post(address, "/api/batch", R"({"requests":[)" + requests + "]}");

  std::string pending;
  double best_single = 1e9, best_batch = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCreates; ++i) {
      if (!kd::bench::SendAll(fd, single) || ReadAnswer(fd, pending) != 200) {
        std::fprintf(stderr, "a single create failed\n");
        return 1;
      }
    }
    best_single =
        std::min(best_single, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    if (!kd::bench::SendAll(fd, batch) || ReadAnswer(fd, pending) != 200) {
      std::fprintf(stderr, "the batch failed\n");
      return 1;
    }
    best_batch = std::min(best_batch, std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(fd);
  std::printf("%d single creates: %.2f ms, one batch of %d: %.2f ms\n", kCreates,
              best_single * 1000, kCreates, best_batch * 1000);
  std::printf("batch ratio: %.2f\n", best_single / best_batch);
  fs::remove_all(fs::path(data_dir).parent_path());
  return 0;
}
