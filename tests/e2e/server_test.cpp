// The real executable serving HTTP on loopback: health, the default middlewares, the dashboard,
// tokens and a graceful stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/gzip_support.h"
#include "support/raw_client.h"
#include "support/test_support.h"
#include "tools/security/hash.h"
#include "tools/security/jwt.h"

namespace kd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::Fetch;

// Each test gets its own server process in a fresh directory and talks to it over plain sockets.
// SetUp takes the address from the server's start message, so no request can go out before it
// listens. What HTTP does not show is read straight from the SQLite files: the keys for signing a
// superuser's token, and the request log. The tests of stopping send SIGTERM and wait for the
// exit; the log is read only after that. This environment is given to both the server and the
// command line.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "HOME=/tmp"};

// Gives the first column of the first row as text. A failed query, no row and NULL all give an
// empty string, so callers compare with a definite value.
std::string QueryOne(const std::string& db_path, const std::string& sql) {
  std::string out;
  sqlite3* db = nullptr;
  // Read-only, so a look at the database neither changes it nor creates a missing file.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      // Copied at once, because SQLite frees the text when the statement is finalized.
      if (text) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
  }
  // Also needed when opening failed, as SQLite usually hands out a handle even then.
  sqlite3_close(db);
  return out;
}

// `keldra serve` on a free loopback port in a fresh directory.
class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real one is
    // learned from the output.
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{test::KeldraBinary(), "serve", "--http", "127.0.0.1:0"}, kEnv,
        cwd_.path());
    static const std::regex started(R"(Server started at \S*http://(127\.0\.0\.1:\d+))");
    ASSERT_TRUE(test::WaitFor([&] {
      std::smatch m;
      // Kept in a local variable because the match refers to this string's characters and is read
      // after the search.
      const std::string out = child_->Stdout();
      if (!std::regex_search(out, m, started)) return false;
      address_ = m[1];
      return true;
    })) << child_->Stderr();
  }

  test::RawClient::Response Get(std::string_view target, std::string_view headers = {}) {
    return Fetch(address_, "GET", target, headers);
  }

  // An auth token of a superuser created with the command line, signed as the server signs.
  std::string SuperuserToken() {
    std::string out, err;
    EXPECT_EQ(
        test::Run({test::KeldraBinary(), "superuser", "upsert", "root@example.com", "1234567890"},
                  kEnv, cwd_.path(), &out, &err),
        0)
        << err;
    const std::string db = cwd_.Join("qm_kd_data/data.db");
    // The command ran in the server's own directory, so the account is in the database the running
    // server uses.
    const std::string id = QueryOne(db, "SELECT id FROM _superusers LIMIT 1");
    const std::string key = QueryOne(db, "SELECT tokenKey FROM _superusers LIMIT 1");
    const std::string collection_id =
        QueryOne(db, "SELECT id FROM _collections WHERE name = '_superusers'");
    const json::value options =
        json::parse(QueryOne(db, "SELECT options FROM _collections WHERE name = '_superusers'"));
    const std::string secret(options.at("authToken").at("secret").as_string());
    // The signing key is the account's tokenKey followed by the collection's secret, in that
    // order. The claims have to name the same account and collection, or the server would look up
    // other keys.
    return *security::NewJWT(
        {{"type", "auth"}, {"id", id}, {"collectionId", collection_id}, {"refreshable", true}},
        key + secret, std::chrono::seconds(600));
  }

  // Declared before the child so that it is destroyed after it: the process is gone before its
  // directory is removed.
  test::TempDir cwd_;
  std::unique_ptr<test::Child> child_;
  std::string address_;
};

TEST_F(ServerE2E, HealthHeadersCorsAndLimits) {
  auto health = Get("/api/health");
  EXPECT_EQ(health.status, 200);
  // The empty data is what a guest gets; a superuser sees more in it. The text is compared up to
  // its final line break.
  EXPECT_EQ(health.body, "{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}\n");
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(health.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(health.Header("X-Content-Type-Options"), "nosniff");

  auto preflight = Fetch(address_, "OPTIONS", "/api/health",
                         "Origin: https://site.example\r\n"
                         "Access-Control-Request-Method: POST\r\n"
                         "Access-Control-Request-Headers: content-type\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  // The header asked for is echoed, not answered with a fixed list.
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "content-type");

  // 40 MiB is over the default body limit: refused from its declared length.
  const std::string big(40 << 20, 'x');
  auto refused = Fetch(address_, "POST", "/api/health", {}, big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body,
            "{\"data\":{},\"message\":\"Request entity too large.\",\"status\":413}\n");

  EXPECT_EQ(Get("/api/missing").status, 404);
  EXPECT_EQ(Get("/api/health").status, 200);  // still serving
}

TEST_F(ServerE2E, TokensWithAndWithoutBearer) {
  const std::string token = SuperuserToken();
  // Both spellings, with and without the "Bearer" prefix, must lead to the same superuser.
  for (const std::string& header :
       {"Authorization: " + token + "\r\n", "Authorization: Bearer " + token + "\r\n"}) {
    auto health = Get("/api/health", header);
    ASSERT_EQ(health.status, 200);
    auto data = json::parse(health.body).at("data").as_object();
    // These fields are absent from a guest's answer, so their presence shows that the token was
    // accepted.
    EXPECT_EQ(data.at("canBackup"), true);
    EXPECT_EQ(data.at("realIP"), "127.0.0.1");
    EXPECT_EQ(data.at("possibleProxyHeader"), "");
  }
  // A broken token leaves the request a guest's.
  EXPECT_EQ(Get("/api/health", "Authorization: Bearer x.y.z\r\n").body,
            "{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}\n");
}

TEST_F(ServerE2E, Dashboard) {
  auto redirect = Get("/_/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/_/");
  auto missing = Get("/_/nope.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"data\":{},\"message\":\"File not found.\",\"status\":404}\n");
  // "%2e%2e" decodes to "..", so this path would lead out of the dashboard's folder.
  EXPECT_EQ(Get("/_/%2e%2e/%2e%2e/etc/passwd").status, 404);
}

// The page as built from ui/: the build id in place of its placeholder, a policy that allows its
// inline script by hash, and every other file of the folder under the build id only.
TEST_F(ServerE2E, DashboardBuiltFromTheFolder) {
  const fs::path ui = KD_UI_DIR;
  std::ifstream in(ui / "index.html", std::ios::binary);
  const std::string source{std::istreambuf_iterator<char>(in), {}};
  // The page equals its source up to this point, so the same offset finds the build id in the
  // served page.
  const size_t placeholder = source.find("__KD_BUILD__");
  ASSERT_NE(placeholder, std::string::npos);

  auto page = Get("/_/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  // The placeholder and the id are both 12 characters long.
  const std::string id = page.body.substr(placeholder, 12);
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  // With the placeholder replaced wherever it occurs, the source must give the page byte for byte.
  EXPECT_EQ(page.body, std::regex_replace(source, std::regex("__KD_BUILD__"), id));
  std::smatch script;
  ASSERT_TRUE(
      std::regex_search(page.body, script, std::regex("<script type=\"module\">([^<]*)</script>")));
  // The hash covers the exact text between the tags. If a single byte differed, browsers would
  // refuse to run the script.
  EXPECT_NE(page.Header("Content-Security-Policy")
                .find("; script-src 'self' " + test::ScriptHashSource(script[1].str())),
            std::string::npos)
      << page.Header("Content-Security-Policy");

  auto zipped = Get("/_/", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(test::Gunzip(zipped.body), page.body);
  EXPECT_EQ(Get("/_/", "If-None-Match: " + page.Header("Etag") + "\r\n").status, 304);

  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    const std::string name = entry.path().lexically_relative(ui).generic_string();
    // Skips directories, the page itself, and hidden files at any depth: "/." finds those in
    // subfolders, the last test those at the top.
    if (!entry.is_regular_file() || name == "index.html" || name.find("/.") != std::string::npos ||
        name.starts_with('.')) {
      continue;
    }
    SCOPED_TRACE(name);
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    auto raw = Get("/_/" + id + "/" + name);
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, bytes);
    // Searched with both line breaks, so the header has to have exactly this value.
    EXPECT_NE(raw.head.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
    // The tag is the first 16 hex digits of the SHA-256 of the uncompressed bytes.
    const std::string tag = security::SHA256Hex(bytes).substr(0, 16);
    EXPECT_EQ(raw.Header("Etag"), "\"" + tag + "\"");
    auto gzip = Get("/_/" + id + "/" + name, "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(test::Gunzip(gzip.body), bytes);
    // The compressed form has its own tag, since a cache must not take one form for the other.
    EXPECT_EQ(gzip.Header("Etag"), "\"" + tag + "-gzip\"");
    EXPECT_EQ(Get("/_/" + name).status, 404);
    EXPECT_EQ(Get("/_/000000000000/" + name).status, 404);
  }
}

TEST_F(ServerE2E, StopsGracefullyOnSigterm) {
  // A request whose body is still arriving when the signal comes.
  test::RawClient slow(address_);
  // Announces 10 bytes but sends only 5, so this request stays unfinished.
  slow.Send("POST /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
  // Other requests are answered while that one hangs.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Get("/api/health").status, 200);
  child_->Signal(SIGTERM);
  auto status = child_->Wait(std::chrono::seconds(10));
  // No value means the process was still running after ten seconds.
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << child_->Stderr();
}

// Every request of a burst is in the request log once the server has stopped: nothing queued is
// lost.
TEST_F(ServerE2E, ABurstOfRequestsLeavesOneLogRowEach) {
  constexpr int kRequests = 10000;
  test::RawClient client(address_);
  ASSERT_TRUE(client.connected());
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    // One connection serves the whole burst, and each answer is read before the next request goes
    // out. The token in the URL is there for the checks of the log.
    client.Send("GET /api/health?token=secret HTTP/1.1\r\nHost: x\r\n\r\n");
    if (client.Read().status == 200) ++ok;
  }
  EXPECT_EQ(ok, kRequests);
  child_->Signal(SIGTERM);
  // The log is complete only after the exit. A timeout gives no value, which does not equal 0 and
  // so fails here too.
  ASSERT_EQ(child_->Wait(std::chrono::seconds(20)), 0) << child_->Stderr();

  const std::string aux = cwd_.Join("qm_kd_data/auxiliary.db");
  EXPECT_EQ(QueryOne(aux, "SELECT count(*) FROM _logs WHERE json_extract(data, '$.type') = "
                          "'request' AND json_extract(data, '$.status') = 200"),
            std::to_string(kRequests));
  // Secrets in URLs are never stored.
  EXPECT_EQ(QueryOne(aux, "SELECT count(*) FROM _logs WHERE data LIKE '%secret%'"), "0");
  // Every request had the same URL, so any row will do. The parameter's name stays and its value
  // is masked.
  EXPECT_EQ(QueryOne(aux, "SELECT json_extract(data, '$.url') FROM _logs LIMIT 1"),
            "/api/health?token=***");
}

}  // namespace
}  // namespace kd
