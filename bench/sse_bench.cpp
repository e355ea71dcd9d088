// Realtime at scale over loopback: `keldra serve` with 10,000 event streams open, each subscribed
// to a collection whose list rule is empty. Prints the server's resident memory per open stream
// and the time from one create until the last subscriber has the event (the median of a few
// creates).
//
//   ./build/bench/sse_bench [clients]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "bench_app.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "http_bench.h"
#include "migrations/migrations.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


// One blocking request on a keep-alive connection; the answer's status.
int Request(int fd, const std::string& address, const std::string& method, const std::string& path,
            const std::string& body) {
  // The request goes out in one piece, and Content-Length is sent even for an empty body, so the
  // server knows where this request ends on the kept connection.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + address +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!kd::bench::SendAll(fd, request)) return 0;
  std::string answer;
  char buffer[4096];
  // Reads until the headers and the whole body are in, so that no bytes of this answer are left to
  // be taken for the start of the next one.
  while (true) {
    const size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t length_at = answer.find("Content-Length: ");
      size_t length = 0;
      // A match after the blank line belongs to the body and does not count. Without the header,
      // as a 204 may come, the length stays 0 and the answer ends at the blank line.
      if (length_at != std::string::npos && length_at < end) {
        length = std::stoul(answer.substr(length_at + 16));
      }
      // The status is the three characters after "HTTP/1.1 ", which is nine long: "HTTP/1.1 204 No
      // Content" gives 204.
      if (answer.size() >= end + 4 + length) return std::stoi(answer.substr(9, 3));
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A closed connection or an error gives 0, which matches no status the callers expect.
    if (n <= 0) return 0;
    answer.append(buffer, static_cast<size_t>(n));
  }
}

// One open event stream. The buffer gathers what has arrived since it was last cleared; client_id
// stays empty until the server's first event has been parsed.
struct Stream {
  int fd = -1;
  std::string buffer;
  std::string client_id;
};

// Reads the streams until done(stream) holds for every one of them, or the time runs out; the
// moment the last one was done.
template <class Done>
Clock::time_point ReadUntil(int epoll, std::vector<Stream>& streams, Done&& done,
                            std::chrono::seconds timeout) {
  size_t remaining = 0;
  std::vector<bool> finished(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    // Bytes already in a buffer raise no new epoll event, so each stream is tested once before
    // waiting.
    finished[i] = done(streams[i]);
    if (!finished[i]) ++remaining;
  }
  Clock::time_point last = Clock::now();
  const auto deadline = Clock::now() + timeout;
  std::vector<epoll_event> events(1024);
  char chunk[16384];
  while (remaining > 0 && Clock::now() < deadline) {
    // Waits at most 100 ms at a time, so the deadline is checked even when nothing arrives. A
    // failed wait returns -1 and the loop below does not run.
    const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const size_t i = events[static_cast<size_t>(k)].data.u64;
      // Empties the socket, also for a finished stream: the registration is level-triggered, so
      // unread bytes would be reported again on every wait.
      while (true) {
        const ssize_t got = ::recv(streams[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) break;
        streams[i].buffer.append(chunk, static_cast<size_t>(got));
      }
      // The test sees the whole gathered buffer, so an event split over several reads is still
      // found. The finished flag keeps a stream from being counted twice.
      if (!finished[i] && done(streams[i])) {
        finished[i] = true;
        --remaining;
        last = Clock::now();
      }
    }
  }
  if (remaining > 0) std::fprintf(stderr, "%zu streams did not finish\n", remaining);
  return last;
}

void Seed(const std::string& data_dir) {
  kd::core::BaseAppConfig config;
  config.DataDir = data_dir;
  kd::core::App app = kd::core::NewBaseApp(config);
  kd::bench::Check(app.Bootstrap(), "bootstrap");
  if (!kd::migrations::RunSystemMigrations(app)) std::abort();
  kd::bench::Check(app.ReloadCachedCollections(), "collections");
  auto events = kd::core::NewBaseCollection("events");
  // The bench sends no credentials, so listing and creating have to be open to guests.
  events->ListRule = events->ViewRule = events->CreateRule = "";
  kd::bench::Check(events->Fields.AddMarshaledJSON(R"([{"name":"title","type":"text"}])"),
                   "fields");
  kd::bench::Check(app.Save(events), "events");
  auto root = kd::core::NewRecord(*app.FindCachedCollectionByNameOrId("_superusers"));
  root->SetEmail("root@example.com");
  root->SetPassword("root-password-1");
  kd::bench::Check(app.Save(root), "superuser");  // no installer
  (void)app.ResetBootstrapState();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t clients = argc > 1 ? std::stoul(argv[1]) : 10000;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // the server inherits it
  // Each stream takes one descriptor here; the 100 extra cover the control connection, epoll and
  // the rest. 10,000 streams need a limit of at least 10,100.
  if (limit.rlim_cur < clients + 100) {
    std::fprintf(stderr, "the file limit (%lu) is too low for %zu streams\n",
                 static_cast<unsigned long>(limit.rlim_cur), clients);
    return 1;
  }

  const fs::path dir = fs::temp_directory_path() / ("kd-sse-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string data_dir = (dir / "kd_data").string();
  // The database is filled in this process and its state reset before the server starts on the
  // same folder.
  Seed(data_dir);
  kd::bench::KeldraProcess server(data_dir);
  if (server.Address().empty()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string& address = server.Address();
  const int control = kd::bench::ConnectTCP(address);
  // One stream first, so that what every server has anyway is in the baseline.
  Request(control, address, "GET", "/api/health", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_before = server.RSSKiB();

  const int epoll = epoll_create1(0);
  std::vector<Stream> streams(clients);
  const std::string open_request =
      "GET /api/realtime HTTP/1.1\r\nHost: " + address + "\r\nAccept: text/event-stream\r\n\r\n";
  for (size_t i = 0; i < clients; ++i) {
    streams[i].fd = kd::bench::ConnectTCP(address);
    if (streams[i].fd < 0 || !kd::bench::SendAll(streams[i].fd, open_request)) {
      std::fprintf(stderr, "stream %zu failed to open\n", i);
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index leads ReadUntil from an event back to its stream, so the vector must keep its
    // order while epoll is in use.
    ev.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, streams[i].fd, &ev);
  }
  constexpr std::string_view kIdKey = "\"clientId\":\"";
  ReadUntil(
      epoll, streams,
      [&](Stream& s) {
        const size_t at = s.buffer.find(kIdKey);
        // The key is 12 characters and the id 40: found at 100, the buffer must hold 152 bytes.
        // Until then the stream counts as not done and is tested again after the next read.
        if (at == std::string::npos || s.buffer.size() < at + kIdKey.size() + 40) return false;
        s.client_id = s.buffer.substr(at + kIdKey.size(), 40);
        s.buffer.clear();
        return true;
      },
      std::chrono::seconds(60));
  for (auto& s : streams) {
    if (s.client_id.empty()) continue;
    const int status = Request(control, address, "POST", "/api/realtime",
                               "{\"clientId\":\"" + s.client_id +
                                   "\",\"subscriptions\":[\"events/*\"]}");
    if (status != 204) {
      std::fprintf(stderr, "subscribe answered %d\n", status);
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after = server.RSSKiB();
  std::printf("streams: %zu, server rss %ld KiB before, %ld KiB after\n", clients, rss_before,
              rss_after);
  // For example, a growth of 200,000 KiB over 10,000 streams prints 20.00.
  std::printf("sse rss per client KiB: %.2f\n",
              static_cast<double>(rss_after - rss_before) / static_cast<double>(clients));

  std::vector<double> fanouts;
  for (int round = 0; round < 5; ++round) {
    // The last round's event would otherwise match at once, and the round would end before its own
    // event came.
    for (auto& s : streams) s.buffer.clear();
    // The clock starts before the request, so the time includes the create itself. Events that
    // arrive while Request blocks wait in their sockets.
    const auto start = Clock::now();
    if (Request(control, address, "POST", "/api/collections/events/records",
                "{\"title\":\"round " + std::to_string(round) + "\"}") != 200) {
      std::fprintf(stderr, "the create failed\n");
      return 1;
    }
    const auto last = ReadUntil(
        epoll, streams,
        [](const Stream& s) { return s.buffer.find("\"action\":\"create\"") != std::string::npos; },
        std::chrono::seconds(60));
    fanouts.push_back(std::chrono::duration<double, std::milli>(last - start).count());
  }
  std::sort(fanouts.begin(), fanouts.end());
  std::printf("fanout ms per round (sorted):");
  for (double f : fanouts) std::printf(" %.1f", f);
  // With five sorted rounds this is index 2, the third value, so one slow round does not move the
  // result much.
  std::printf("\nsse fanout ms: %.1f\n", fanouts[fanouts.size() / 2]);

  for (auto& s : streams) ::close(s.fd);
  ::close(control);
  ::close(epoll);
  fs::remove_all(dir);
  return 0;
}
