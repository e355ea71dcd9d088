// The router's cost. In-process: a trivial JSON route dispatched through the full router (a
// route table of a real size and a chain of middlewares) against writing the same answer
// directly. Over keep-alive loopback HTTP (wrk): the same route served by the server and router
// against a bare Beast handler that writes the same bytes, in alternating rounds; prints
// "router ratio: X.XX" (bare / routed requests per second, medians).
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_bench.h"
#include "ratio_reporter.h"
#include "tools/http/server.h"
#include "tools/router/router.h"

namespace {

using kd::bench::BareServer;
using kd::bench::Median;
using kd::bench::Wrk;
using kd::router::Event;

// These 18 bytes, with the final newline, are what BM_Direct and the bare server write. The routed
// side builds its answer from a JSON value instead.
constexpr char kBody[] = "{\"hello\":\"world\"}\n";
// Shared by both servers, so neither gets more threads than the other.
constexpr int kThreads = 2;

// Adds nothing to Event. It gives the router template an event type of its own, as an application
// would.
struct BenchEvent : Event {};

// A route table of the size of the application's API, with a chain of pass-through middlewares
// in the places of the default ones.
kd::router::Handler RoutedHandler() {
  // The factory runs for a request and returns the event with a second, empty function, as there
  // is nothing here to do afterwards.
  kd::router::Router<BenchEvent> router([](kd::http::ResponseWriter&, kd::http::Request&) {
    return std::make_pair(std::make_unique<BenchEvent>(), std::function<void()>());
  });
  // Each of the seven middlewares must call Next, or the chain would stop before the route. The id
  // comes from the negated priority, so -1041 gives "mw1041" and all seven ids differ.
  for (int priority : {-1041, -1040, -1030, -1020, -1010, -1000, -990}) {
    router.Bind(kd::hook::Handler<BenchEvent>{[](BenchEvent& e) { return e.Next(); },
                                              fmt::format("mw{}", -priority), priority});
  }
  auto& api = router.Group("/api");
  auto& records = api.Group("/collections/{collection}/records");
  // The routes that answer 204 are not requested by the benchmarks. They are there to give the
  // matcher a table to search.
  records.GET("", [](BenchEvent& e) { return e.NoContent(204); });
  records.POST("", [](BenchEvent& e) { return e.NoContent(204); });
  records.GET("/{id}", [](BenchEvent& e) { return e.NoContent(204); });
  records.PATCH("/{id}", [](BenchEvent& e) { return e.NoContent(204); });
  records.DELETE("/{id}", [](BenchEvent& e) { return e.NoContent(204); });
  for (const char* path : {"/collections", "/settings", "/logs", "/backups", "/crons", "/realtime",
                           "/batch", "/files/token"}) {
    api.GET(path, [](BenchEvent& e) { return e.NoContent(204); });
  }
  api.GET("/files/{collection}/{recordId}/{filename}",
          [](BenchEvent& e) { return e.NoContent(204); });
  // The one route that is measured. Its path must stay equal to the one in HelloRequest and in the
  // wrk URLs.
  api.GET("/hello", [](BenchEvent& e) { return e.JSON(200, {{"hello", "world"}}); });
  // This wildcard also covers /api/hello, so matching has to settle on the more specific route.
  router.GET("/{path...}", [](BenchEvent& e) { return e.NoContent(204); });
  return *router.BuildMux();
}

// Takes an answer without any I/O, which leaves the in-process pair measuring dispatch and the
// building of the answer. The body is counted and not stored.
class NullWriter final : public kd::http::ResponseWriter {
 public:
  kd::http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  kd::Result<> Write(std::string_view data) override {
    bytes_ += data.size();
    return {};
  }
  kd::Result<> Flush() override { return {}; }
  // One writer serves all iterations, so headers and status must not carry over from the last
  // answer. The byte count is left to run on.
  void Reset() {
    header_.Clear();
    status_ = 0;
  }

 private:
  kd::http::Headers header_;
  int status_ = 0;
  size_t bytes_ = 0;
};

// Nothing parses a request line here, so target and path are both set by hand. Both benchmarks
// build a request per iteration, which adds the same cost to each and pulls their ratio towards 1.
std::unique_ptr<kd::http::Request> HelloRequest() {
  auto r = std::make_unique<kd::http::Request>();
  r->method = "GET";
  r->target = r->path = "/api/hello";
  r->body = std::make_unique<kd::http::StringBody>("");
  r->content_length = 0;
  return r;
}

void BM_Routed(benchmark::State& state) {
  // Built once before the loop, so the cost of assembling the route table is not timed.
  auto handler = RoutedHandler();
  NullWriter w;
  for (auto _ : state) {
    auto r = HelloRequest();
    w.Reset();
    handler(w, *r);
  }
}
BENCHMARK(BM_Routed);

void BM_Direct(benchmark::State& state) {
  NullWriter w;
  for (auto _ : state) {
    auto r = HelloRequest();
    w.Reset();
    // The same header, status and body as the routed answer, set by hand with no event, middleware
    // or matching in between.
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    benchmark::DoNotOptimize(w.Write(kBody));
  }
}
BENCHMARK(BM_Direct);

// ---- over HTTP

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kd::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("in-process router ratio: {:.2f} (routed / direct time per request)\n",
             reporter.Ratio("BM_Routed", "BM_Direct"));

  kd::http::ServerOptions options;
  options.threads = kThreads;
  kd::http::Server routed(RoutedHandler(), options);
  auto address = routed.Listen("127.0.0.1:0");
  if (!address) {
    fmt::print(stderr, "{}\n", address.error().Message());
    return 1;
  }
  routed.Start();
  BareServer bare(kBody, kThreads);

  const int rounds = 5;
  const int seconds = 2;
  std::vector<double> bare_rps, routed_rps;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which side goes first, so a warming machine favours neither.
    if (i % 2 == 0) {
      bare_rps.push_back(Wrk("http://" + bare.Address() + "/api/hello", seconds, 1, 32));
      routed_rps.push_back(Wrk("http://" + *address + "/api/hello", seconds, 1, 32));
    } else {
      routed_rps.push_back(Wrk("http://" + *address + "/api/hello", seconds, 1, 32));
      bare_rps.push_back(Wrk("http://" + bare.Address() + "/api/hello", seconds, 1, 32));
    }
  }
  double b = Median(bare_rps), r = Median(routed_rps);
  fmt::print("bare: {:.0f} req/s, routed: {:.0f} req/s\n", b, r);
  if (b == 0 || r == 0) {
    fmt::print("router ratio: unavailable (wrk did not run)\n");
    return 1;
  }
  fmt::print("router ratio: {:.2f}\n", b / r);
  routed.Shutdown(std::chrono::seconds(1));
  return 0;
}
