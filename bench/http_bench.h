// Helpers of the benchmarks over loopback HTTP: a bare Beast server that writes one fixed JSON
// answer, the baseline of the server's own figures, and a run of wrk.
#pragma once

#include <fmt/core.h>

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
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kd::bench {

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

// Requests per second that wrk measures against the URL; 0 when wrk is missing or fails.
inline double Wrk(const std::string& url, int seconds, int threads, int connections) {
  std::string command =
      fmt::format("wrk -t{} -c{} -d{}s {} 2>&1", threads, connections, seconds, url);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char line[512];
  double rps = 0;
  while (fgets(line, sizeof line, pipe)) {
    if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
  }
  pclose(pipe);
  return rps;
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace kd::bench
