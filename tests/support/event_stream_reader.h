// A reader of the server's realtime event stream: a plain Python process (http.client) that
// holds the stream open and prints what arrives, so that a test sees the stream as any outside
// client would.
//
//   test::EventStreamReader reader(server.address(), dir);  // dir: where the script is written
//   reader.id();                                           // the client id of the stream
//   auto events = reader.WaitEvents(1);                    // {"id","event","data"} objects
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kd::test {

class EventStreamReader {
 public:
  EventStreamReader(const std::string& address, const std::string& dir)
      : child_({"/usr/bin/python3", Script(dir), "http://" + address + "/api/realtime"},
               {"PATH=/usr/bin:/bin"}, dir) {
    WaitFor([&] { return Lines().size() >= 2; });
    auto lines = Lines();
    if (lines.size() >= 2) id_ = std::string(lines[1].at("id").as_string());
  }

  // The client id the stream opened with ("" when it did not open).
  const std::string& id() const { return id_; }

  // The status line ({"status","type"}), then one object per event, then {"end":true} once the
  // stream ended.
  std::vector<boost::json::value> Lines() const {
    std::vector<boost::json::value> out;
    std::istringstream in(child_.Stdout());
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (!ec) out.push_back(std::move(v));
    }
    return out;
  }
  // The events after the first one (the connect event).
  std::vector<boost::json::value> Events() const {
    auto lines = Lines();
    std::vector<boost::json::value> out;
    for (size_t i = 2; i < lines.size(); ++i) {
      if (!lines[i].as_object().contains("end")) out.push_back(lines[i]);
    }
    return out;
  }
  bool Ended() const {
    auto lines = Lines();
    return !lines.empty() && lines.back().as_object().contains("end");
  }
  // Waits until it has n events (and a little more for any that should not come).
  std::vector<boost::json::value> WaitEvents(size_t n) const {
    WaitFor([&] { return Events().size() >= n; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return Events();
  }

 private:
  static std::string Script(const std::string& dir) {
    const std::string path = (std::filesystem::path(dir) / "event_stream_reader.py").string();
    if (!std::filesystem::exists(path)) std::ofstream(path) << kScript;
    return path;
  }

  static constexpr char kScript[] = R"(import http.client, json, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port)
c.request("GET", u.path)
r = c.getresponse()
print(json.dumps({"status": r.status, "type": r.getheader("Content-Type")}), flush=True)
event = {}
for raw in r:
    line = raw.decode().rstrip("\n")
    if line == "":
        if event:
            print(json.dumps(event), flush=True)
        event = {}
        continue
    key, _, value = line.partition(":")
    event[key] = value
print(json.dumps({"end": True}), flush=True)
)";

  Child child_;
  std::string id_;
};

}  // namespace kd::test
