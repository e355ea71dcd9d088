// A stand-in for a provider's endpoints on 127.0.0.1: answers per path set by the test, and
// every request it got, for checking what was sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/http/body.h"
#include "tools/http/server.h"

namespace kd::auth::test {

struct Answer {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  // How long the answer is held back (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  std::string location = {};  // sent as Location (for redirects)
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  http::Headers header;
  std::string body;
};

class ProviderServer {
 public:
  ProviderServer() {
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); });
    auto address = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(address) << address.error().Message();
    if (address) base_ = "http://" + *address;
    server_->Start();
  }
  ~ProviderServer() {
    stopping_ = true;
    server_->Shutdown(std::chrono::milliseconds(100));
  }

  std::string URL(std::string_view path) const { return base_ + std::string(path); }

  // What a request for the path (without its query) is answered with; others get a 404.
  void Serve(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    received_.clear();
  }
  std::vector<ReceivedRequest> Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Handle(http::ResponseWriter& w, http::Request& r) {
    ReceivedRequest request{r.method, r.target, r.header, ""};
    auto body = http::ReadAll(*r.body, 1 << 20);
    if (body) request.body = std::move(*body);
    Answer answer{404, "{}", "application/json", {}, ""};
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request);
      if (auto found = answers_.find(r.path); found != answers_.end()) answer = found->second;
    }
    const auto until = std::chrono::steady_clock::now() + answer.delay;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w.Header().Set("Content-Type", answer.content_type);
    if (!answer.location.empty()) w.Header().Set("Location", answer.location);
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
  }

  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace kd::auth::test
