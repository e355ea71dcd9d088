// An in-process client of a request dispatcher: requests built in memory, answers recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/http/request.h"
#include "tools/http/response_writer.h"
#include "tools/router/event.h"
#include "tools/router/router.h"

namespace kd::router::test {

// Stands in for a connection: handlers write to it and a test reads the public fields afterwards.
// Flush succeeds without recording anything.
class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header; }
  void WriteHeader(int code) override {
    // The first status sticks while header_writes counts every call, so WriteHeader(404) followed
    // by WriteHeader(500) leaves status 404 and header_writes 2.
    if (status == 0) status = code;
    ++header_writes;
  }
  Result<> Write(std::string_view data) override {
    // A body written before any status implies 200, and header_writes stays 0 because WriteHeader
    // was not called.
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  Result<> Flush() override { return {}; }

  http::Headers header;
  int status = 0;
  int header_writes = 0;
  std::string body;
};

inline std::unique_ptr<http::Request> NewRequest(std::string method, std::string target,
                                                 std::string body = {},
                                                 std::vector<http::Headers::Field> headers = {}) {
  auto r = std::make_unique<http::Request>();
  r->method = std::move(method);
  r->target = target;
  // "/a?b=1" splits into path "/a" and raw_query "b=1". Without a '?', q is npos, so substr takes
  // the whole target as the path.
  size_t q = target.find('?');
  r->path = target.substr(0, q);
  if (q != std::string::npos) r->raw_query = target.substr(q + 1);
  for (auto& h : headers) r->header.Add(h.name, h.value);
  // The size must be read before the next line moves body away.
  r->content_length = static_cast<int64_t>(body.size());
  r->body = std::make_unique<http::StringBody>(std::move(body));
  r->remote_addr = "127.0.0.1:50000";
  r->context = Context::Background();
  return r;
}

struct TestEvent : Event {
  std::vector<std::string>* trace = nullptr;
};

inline Router<TestEvent>::EventFactoryFunc TestFactory(std::vector<std::string>* trace = nullptr) {
  // The lambda keeps only the pointer, so a non-null trace must outlive the events made here. The
  // cleanup function is left empty.
  return [trace](http::ResponseWriter&, http::Request&) {
    auto e = std::make_unique<TestEvent>();
    e->trace = trace;
    return std::make_pair(std::move(e), Router<TestEvent>::EventCleanupFunc());
  };
}

// Runs one request through the dispatcher.
inline RecordingWriter Serve(const Handler& handler, std::string method, std::string target,
                             std::string body = {},
                             std::vector<http::Headers::Field> headers = {}) {
  RecordingWriter w;
  auto r = NewRequest(std::move(method), std::move(target), std::move(body), std::move(headers));
  handler(w, *r);
  return w;
}

}  // namespace kd::router::test
