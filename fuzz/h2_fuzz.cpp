// HTTP/2 frames from a client, after its preface: the framer and the session's callbacks that
// turn them into requests (a handler that reads the body and answers), then the frames of the
// answers.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tools/http/body.h"
#include "tools/http/http2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kd::http::h2::Handler handler = [](kd::http::ResponseWriter& w,
                                                  kd::http::Request& r) {
    auto body = kd::http::ReadAll(*r.body, 1 << 16);
    w.Header().Set("X-Method", r.method);
    (void)w.Write(body ? *body : std::string("-"));
  };
  kd::http::h2::SessionOptions options;
  options.read_timeout = std::chrono::milliseconds(10);
  options.write_timeout = std::chrono::milliseconds(10);
  kd::http::h2::Session session(handler, options, kd::Context::Background(), "127.0.0.1:1", false,
                                [] {});
  std::string input(kd::http::h2::kClientPreface);
  input.append(reinterpret_cast<const char*>(data), size);
  std::string out;
  // In two pieces, so that frames cut across reads are taken too.
  const size_t half = input.size() / 2;
  if (session.Receive(input.data(), half)) {
    session.Output(out);
    (void)session.Receive(input.data() + half, input.size() - half);
  }
  session.Output(out);
  session.Tick(std::chrono::steady_clock::now());
  session.Abort();
  while (session.RunningHandlers() > 0) std::this_thread::yield();
  session.Output(out);
  return 0;
}
