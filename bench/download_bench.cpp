// A 50 MB record file downloaded over loopback from `keldra serve`, against reading the same
// stored file from the disk, in the same run (the best of a few rounds each).
//
//   ./build/bench/download_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_app.h"
#include "core/collections/collection.h"
#include "http_bench.h"
#include "migrations/migrations.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSize = 50 << 20;
constexpr int kRounds = 5;


// One request on a new connection; the whole answer (head and body until the server closes).
std::string Exchange(const std::string& address, const std::string& request) {
  const int fd = kd::bench::ConnectTCP(address);
  if (fd < 0 || !kd::bench::SendAll(fd, request)) return "";
  std::string answer;
  std::string chunk(1 << 20, '\0');
  while (true) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    answer.append(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Reads the answer of a download into a reused buffer; the body's size.
size_t Download(const std::string& address, const std::string& path, std::string& buffer) {
  const int fd = kd::bench::ConnectTCP(address);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  if (fd < 0 || !kd::bench::SendAll(fd, request)) return 0;
  size_t total = 0;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

size_t ReadFromDisk(const fs::path& path, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  size_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace

int main() {
  const fs::path dir =
      fs::temp_directory_path() / ("kd-download-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string data_dir = (dir / "kd_data").string();
  {
    kd::core::BaseAppConfig config;
    config.DataDir = data_dir;
    kd::core::App app = kd::core::NewBaseApp(config);
    kd::bench::Check(app.Bootstrap(), "bootstrap");
    if (!kd::migrations::RunSystemMigrations(app)) return 1;
    kd::bench::Check(app.ReloadCachedCollections(), "collections");
    auto blobs = kd::core::NewBaseCollection("blobs");
    blobs->ViewRule = blobs->ListRule = blobs->CreateRule = "";
    kd::bench::Check(blobs->Fields.AddMarshaledJSON(
                         R"([{"name":"data","type":"file","maxSize":67108864}])"),
                     "fields");
    kd::bench::Check(app.Save(blobs), "blobs");
    (void)app.ResetBootstrapState();
  }
  kd::bench::KeldraProcess server(data_dir);
  if (server.Address().empty()) return 1;

  std::string content(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     content + "\r\n--b--\r\n";
  const std::string request = "POST /api/collections/blobs/records HTTP/1.1\r\nHost: " +
                              server.Address() +
                              "\r\nConnection: close\r\nContent-Type: multipart/form-data; "
                              "boundary=b\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string answer = Exchange(server.Address(), request);
  const size_t id_at = answer.find("\"id\":\"");
  const size_t name_at = answer.find("\"data\":\"");
  if (id_at == std::string::npos || name_at == std::string::npos) {
    std::fprintf(stderr, "upload failed: %s\n", answer.substr(0, 300).c_str());
    return 1;
  }
  const std::string id = answer.substr(id_at + 6, 15);
  const std::string name = answer.substr(name_at + 8, answer.find('"', name_at + 8) - name_at - 8);
  std::string collection_id;
  for (const auto& entry : fs::directory_iterator(fs::path(data_dir) / "storage")) {
    collection_id = entry.path().filename().string();
  }
  const fs::path stored = fs::path(data_dir) / "storage" / collection_id / id / name;
  const std::string path = "/api/files/blobs/" + id + "/" + name;

  std::string buffer(1 << 20, '\0');
  double best_http = 1e9, best_disk = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const size_t got = Download(server.Address(), path, buffer);
    const double http = std::chrono::duration<double>(Clock::now() - start).count();
    if (got < kSize) {
      std::fprintf(stderr, "the download was short: %zu bytes\n", got);
      return 1;
    }
    start = Clock::now();
    const size_t read = ReadFromDisk(stored, buffer);
    const double disk = std::chrono::duration<double>(Clock::now() - start).count();
    if (read != kSize) {
      std::fprintf(stderr, "the stored file has %zu bytes\n", read);
      return 1;
    }
    best_http = std::min(best_http, http);
    best_disk = std::min(best_disk, disk);
  }
  const double mb = static_cast<double>(kSize) / (1 << 20);
  std::printf("download over loopback: %.0f MB/s\n", mb / best_http);
  std::printf("read from disk: %.0f MB/s\n", mb / best_disk);
  std::printf("download ratio: %.2f\n", best_disk / best_http);
  fs::remove_all(dir);
  return 0;
}
