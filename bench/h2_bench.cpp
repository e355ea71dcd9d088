// HTTP/2 against HTTP/1.1 on the real `keldra serve`: GET /api/health and a record view, with
// h2load over one connection carrying 100 streams at once, and with wrk over 100 keep-alive
// HTTP/1.1 connections, in alternating rounds; prints "h2 ratio: X.XX" (HTTP/1.1 requests per
// second / HTTP/2). Then floods the server with rapid resets, and then with PING frames, from a
// client that connects again each time the server ends its connection, while h2load keeps asking
// as a normal client: prints the highest processor use over any second (in cores), the peak
// resident memory, and how many of the normal requests were answered.
//
//   ./build/bench/h2_bench
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http_bench.h"

namespace {

// Runs a command; its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) out += line;
  pclose(pipe);
  return out;
}

// The requests per second h2load measured, 0 when it failed or any request did.
double H2Load(const std::string& url, int seconds, const std::string& flags = "-c1 -m100") {
  const std::string out = Output(fmt::format("h2load {} -D {} {} 2>&1", flags, seconds, url));
  std::smatch m;
  static const std::regex rate(R"(finished in [^,]+, ([0-9.]+) req/s)");
  static const std::regex failed(
      R"(requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed)");
  if (!std::regex_search(out, m, rate)) return 0;
  const double rps = std::stod(m[1]);
  if (std::regex_search(out, m, failed) && m[1] != "0") return 0;
  return rps;
}

// The text value of a top-level key of a JSON answer ("" when absent).
std::string Field(const std::string& json, const std::string& key) {
  std::smatch m;
  const std::regex pattern("\"" + key + "\":\"([^\"]+)\"");
  return std::regex_search(json, m, pattern) ? m[1].str() : "";
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size()), static_cast<char>(type),
                  static_cast<char>(flags)};
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

// One flooding client: connects, sends its frames as fast as it can until the server ends the
// connection, and connects again, until stop.
void Flood(const std::string& address, bool resets, const std::atomic<bool>& stop) {
  std::string burst;
  while (!stop) {
    const int fd = kd::bench::ConnectTCP(address);
    if (fd < 0) continue;
    std::string start = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "");
    send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    uint32_t stream = 1;
    bool open = true;
    while (open && !stop) {
      burst.clear();
      for (int i = 0; i < 100; ++i, stream += 2) {
        burst += resets ? Frame(1, 0x5, stream, std::string("\x82\x84\x86\x01\x09localhost", 14)) +
                              Frame(3, 0, stream, std::string("\0\0\0\x08", 4))
                        : Frame(6, 0, 0, std::string(8, '\x01'));
      }
      open = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) > 0;
      char sink[65536];
      while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    close(fd);
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/kd-h2-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string data = dir + "/data";
  Output(fmt::format("{} superuser upsert root@example.com root-password-1 --dir={} >/dev/null",
                     KD_BINARY_PATH, data));
  kd::bench::KeldraProcess keldra(data);
  if (keldra.Address().empty()) {
    fmt::print(stderr, "keldra serve did not start\n");
    return 1;
  }
  const std::string base = "http://" + keldra.Address();
  const std::string token =
      Field(Output("curl -s -X POST -H 'Content-Type: application/json' -d "
                   "'{\"identity\":\"root@example.com\",\"password\":\"root-password-1\"}' " +
                   base + "/api/collections/_superusers/auth-with-password"),
            "token");
  Output("curl -s -X POST -H 'Authorization: " + token +
         "' -H 'Content-Type: application/json' -d "
         "'{\"name\":\"items\",\"type\":\"base\",\"viewRule\":\"\",\"fields\":[{\"name\":\"title\","
         "\"type\":\"text\"}]}' " +
         base + "/api/collections");
  const std::string id = Field(
      Output("curl -s -X POST -H 'Content-Type: application/json' -H 'Authorization: " + token +
             "' -d '{\"title\":\"one\"}' " + base + "/api/collections/items/records"),
      "id");

  const int rounds = 3, seconds = 3;
  double h1_total = 0, h2_total = 0;
  for (const std::string& path :
       std::vector<std::string>{"/api/health", "/api/collections/items/records/" + id}) {
    std::vector<double> h1, h2;
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        h1.push_back(kd::bench::Wrk(base + path, seconds, 2, 100));
        h2.push_back(H2Load(base + path, seconds));
      } else {
        h2.push_back(H2Load(base + path, seconds));
        h1.push_back(kd::bench::Wrk(base + path, seconds, 2, 100));
      }
    }
    const double a = kd::bench::Median(h1), b = kd::bench::Median(h2);
    fmt::print(
        "{}: HTTP/1.1 (wrk, 100 connections) {:.0f} req/s, HTTP/2 (h2load, 1 connection, "
        "100 streams) {:.0f} req/s\n",
        path.starts_with("/api/health") ? "health" : "record view", a, b);
    h1_total += a;
    h2_total += b;
  }
  if (h1_total == 0 || h2_total == 0) {
    fmt::print("h2 ratio: unavailable (wrk or h2load did not run)\n");
    return 1;
  }
  fmt::print("h2 ratio: {:.2f}\n", h1_total / h2_total);

  // Each flood from one client that connects again whenever the server ends its connection,
  // beside a normal client.
  for (const bool resets : {true, false}) {
    const long rss_before = keldra.RSSKiB();
    std::atomic<bool> stop{false};
    std::thread flooder(Flood, keldra.Address(), resets, std::cref(stop));
    std::string normal;
    std::thread client([&] {
      normal = Output(fmt::format("h2load -n 2000 -c 1 -m 10 {}/api/health 2>&1", base));
    });
    double peak_cores = 0;
    long peak_rss = rss_before;
    double last = keldra.CPUSeconds();
    auto last_time = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double now_cpu = keldra.CPUSeconds();
      const auto now = std::chrono::steady_clock::now();
      peak_cores = std::max(
          peak_cores, (now_cpu - last) / std::chrono::duration<double>(now - last_time).count());
      peak_rss = std::max(peak_rss, keldra.RSSKiB());
      last = now_cpu;
      last_time = now;
    }
    stop = true;
    flooder.join();
    client.join();
    std::smatch m;
    static const std::regex succeeded(
        R"(requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded)");
    const bool read = std::regex_search(normal, m, succeeded);
    fmt::print(
        "{} flood (5 s): peak processor use {:.2f} cores over a second, RSS {:.1f} MiB "
        "before, peak {:.1f} MiB; normal client: {} of {} answered\n",
        resets ? "rapid-reset" : "PING", peak_cores, rss_before / 1024.0, peak_rss / 1024.0,
        read ? m[2].str() : "?", read ? m[1].str() : "?");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
