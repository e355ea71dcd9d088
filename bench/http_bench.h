// Helpers of the benchmarks over loopback HTTP: a bare Beast server that writes one fixed JSON
// answer, the baseline of the server's own figures, and a run of wrk.
#pragma once

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kd::bench {

// A blocking TCP connection to "host:port" (IPv4) with Nagle off; -1 on failure.
inline int ConnectTCP(const std::string& address) {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The bare Beast server: one coroutine per connection writing the same answer.
class BareServer {
 public:
  BareServer(std::string body, int threads)
      : body_(std::move(body)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string Address() const {
    return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> Accept() {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, Session(std::move(socket), body_), asio::detached);
    }
  }
  static asio::awaitable<void> Session(tcp::socket socket, const std::string& body) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    while (true) {
      bhttp::request<bhttp::string_body> request;
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, tuple);
      if (ec) co_return;
      bhttp::response<bhttp::string_body> response(bhttp::status::ok, request.version());
      response.set(bhttp::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = body;
      response.prepare_payload();
      auto [wec, w] = co_await bhttp::async_write(socket, response, tuple);
      if (wec || !request.keep_alive()) co_return;
    }
  }

  const std::string body_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

#ifdef KD_BINARY_PATH
// `keldra serve` (KD_BINARY_PATH) on a free port in a temporary folder.
class KeldraProcess {
 public:
  // data_dir: an existing data directory to serve (a fresh one in the folder when empty).
  explicit KeldraProcess(const std::string& data_dir = {}) {
    char pattern[] = "/tmp/kd-http-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string out = dir_ + "/out.txt";
    std::fflush(stdout);  // or the child writes what is buffered a second time
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      if (data_dir.empty()) {
        execl(KD_BINARY_PATH, KD_BINARY_PATH, "serve", "--http", "127.0.0.1:0", nullptr);
      } else {
        const std::string dir_flag = "--dir=" + data_dir;
        execl(KD_BINARY_PATH, KD_BINARY_PATH, "serve", "--http", "127.0.0.1:0", dir_flag.c_str(),
              nullptr);
      }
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
  pid_t Pid() const { return pid_; }

  // The processor time the process has used, user and system, in seconds.
  double CPUSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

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

#endif  // KD_BINARY_PATH

// Requests per second that wrk measures against the URL; 0 when wrk is missing or fails, or when
// any answer was an error.
// script: a wrk Lua script to run, when given.
inline double Wrk(const std::string& url, int seconds, int threads, int connections,
                  const std::string& script = {}) {
  std::string command = fmt::format("wrk -t{} -c{} -d{}s {}{} 2>&1", threads, connections, seconds,
                                    script.empty() ? "" : "-s " + script + " ", url);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  double rps = 0;
  bool failures = false;
  while (fgets(line, sizeof line, pipe)) {
    // Error answers are not the work being measured.
    if (std::string_view(line).find("Non-2xx or 3xx responses") != std::string_view::npos) {
      failures = true;
    }
    std::sscanf(line, "Requests/sec: %lf", &rps);
  }
  pclose(pipe);
  return failures ? 0 : rps;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace kd::bench
