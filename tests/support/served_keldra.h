// `keldra serve` on a free loopback port in a working directory whose data directory the test
// has prepared, with a raw HTTP client and a read-only view of its database beside it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/raw_client.h"
#include "support/test_support.h"

namespace kd::test {

class ServedKeldra {
 public:
  // The data directory is cwd/qm_kd_data, the default of a server started in cwd. env is the
  // whole environment but HOME; flags go before "serve" (global flags such as "--dev"); http is
  // the listen address (a free port by default).
  explicit ServedKeldra(const std::string& cwd,
                        std::vector<std::string> env = {"PATH=/usr/bin:/bin"},
                        const std::vector<std::string>& flags = {},
                        const std::string& http = "127.0.0.1:0")
      : cwd_(cwd) {
    std::vector<std::string> args{KeldraBinary()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"serve", "--http", http});
    env.push_back("HOME=/tmp");
    child_ = std::make_unique<Child>(args, env, cwd);
    static const std::regex started(R"(Server started at \S*http://(127\.0\.0\.1:\d+))");
    WaitFor([&] {
      std::smatch m;
      const std::string out = child_->Stdout();
      if (!std::regex_search(out, m, started)) return false;
      address_ = m[1];
      starts_ = 1;
      return true;
    });
  }

  const std::string& address() const { return address_; }

  // Waits until the process has replaced itself (a restore) and announced itself again, and
  // takes the address of that start; false when it did not within the time.
  bool WaitForRestart(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    static const std::regex started(R"(Server started at \S*http://(127\.0\.0\.1:\d+))");
    const size_t before = starts_;
    return WaitFor(
        [&] {
          const std::string out = child_->Stdout();
          size_t count = 0;
          std::string last;
          for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it) {
            ++count;
            last = (*it)[1];
          }
          if (count <= before) return false;
          starts_ = count;
          address_ = last;
          return true;
        },
        timeout);
  }
  std::string Stdout() const { return child_->Stdout(); }
  std::string Stderr() const { return child_->Stderr(); }

  struct Answer {
    int status = 0;
    boost::json::value body;  // null when the answer is not JSON
    std::string text;
    RawClient::Response raw;
  };

  // headers: complete lines ("Name: value\r\n").
  Answer Call(std::string_view method, std::string_view target, const std::string& headers = "",
              std::string_view body = {}) const {
    Answer a;
    a.raw = Fetch(address_, method, target, headers, body);
    a.status = a.raw.status;
    a.text = a.raw.body;
    boost::system::error_code ec;
    a.body = boost::json::parse(a.text, ec);
    return a;
  }

  // The first column of the first row of a query on the main database, read beside the server.
  std::string Query(const std::string& sql) const {
    std::string out;
    sqlite3* db = nullptr;
    const std::string path = cwd_ + "/qm_kd_data/data.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
  }

  // Runs a statement that writes, beside the server; false when it fails.
  bool Exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    const std::string path = cwd_ + "/qm_kd_data/data.db";
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }

 private:
  std::string cwd_;
  std::unique_ptr<Child> child_;
  std::string address_;
  size_t starts_ = 0;  // how many start banners were read
};

// The base of a suite of tests against one server: a data directory seeded by Data (which
// gives the tokens of its users by name), served for the whole suite. Derived is the suite, so
// that each suite has servers of its own.
template <class Derived, class Data>
class ServedSuite : public ::testing::Test {
 protected:
  using Answer = ServedKeldra::Answer;

  static void SetUpTestSuite() {
    cwd_ = new TempDir();
    data_ = new Data(cwd_->Join("qm_kd_data"));
    server_ = new ServedKeldra(cwd_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete data_;
    delete cwd_;
  }
  void SetUp() override { ASSERT_FALSE(server_->address().empty()) << server_->Stderr(); }

  // A call as who ("" for a guest, else a name of Data::Tokens) with a body of the content type.
  static Answer Call(std::string_view method, std::string_view target, const std::string& who = "",
                     std::string_view body = {},
                     std::string_view content_type = "application/json") {
    std::string headers;
    if (!who.empty()) headers += "Authorization: " + data_->Tokens().at(who) + "\r\n";
    if (!body.empty()) headers += "Content-Type: " + std::string(content_type) + "\r\n";
    return server_->Call(method, target, headers, body);
  }

  static inline TempDir* cwd_ = nullptr;
  static inline Data* data_ = nullptr;
  static inline ServedKeldra* server_ = nullptr;
};

}  // namespace kd::test
