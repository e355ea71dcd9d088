// The real executable over HTTP/2 with prior knowledge on loopback: health, records, files with
// ranges, gzip and realtime, with Debian's curl and Node's http2 module as the clients.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>

#include "support/auth_fixture.h"
#include "support/node_peer.h"
#include "support/served_keldra.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace json = boost::json;

// What one curl run yielded. exit is the status of the curl process, status that of the HTTP
// answer; a status of 0 means that no response came back.
struct H2Answer {
  int exit = -1;
  std::string version;  // "2"
  int status = 0;
  std::string body;
  std::string headers;  // the head as curl saw it
};

// The members are not static, so every test has a directory, seeded data and a server of its own,
// and what one test changes cannot reach the next.
class HTTP2E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory is seeded first, because the server started on the next line works in the
    // same cwd_ and has to find the collections and tokens there.
    data_ = std::make_unique<test::AuthData>(cwd_.Join("qm_kd_data"));
    server_ = std::make_unique<test::ServedKeldra>(cwd_.path());
    ASSERT_FALSE(server_->address().empty()) << server_->Stderr();
  }

  // One request per curl run: curl 7.88 cannot reuse a connection it opened with prior knowledge.
  H2Answer Curl(const std::string& method, const std::string& target,
                std::vector<std::string> extra = {}, const std::string& who = "root") {
    // Each call uses the same head file, so it is read back before the method returns; the next
    // run writes over it.
    const std::string head_file = cwd_.Join("head.txt");
    std::vector<std::string> args{
        "/usr/bin/curl", "-s", "--http2-prior-knowledge",           "-X", method, "-D",
        head_file,       "-w", "\n%{http_version} %{response_code}"};
    // An empty who sends no Authorization header at all, which is how the tests make an anonymous
    // request.
    if (!who.empty()) args.insert(args.end(), {"-H", "Authorization: " + data_->Tokens().at(who)});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://" + server_->address() + target);
    H2Answer a;
    std::string out;
    a.exit = test::Run(args, {"PATH=/usr/bin:/bin"}, cwd_.path(), &out);
    // The -w format puts a newline and the version and status behind the body. Searching from the
    // end finds that newline even if the body has its own: "{...}\n\n2 200" splits into the body
    // "{...}\n", version "2" and status 200.
    const size_t line = out.rfind('\n');
    if (line != std::string::npos) {
      const std::string tail = out.substr(line + 1);
      a.version = tail.substr(0, tail.find(' '));
      a.status = std::atoi(tail.substr(tail.find(' ') + 1).c_str());
      a.body = out.substr(0, line);
    }
    a.headers = test::ReadFile(head_file);
    return a;
  }
  // Sent as root. curl takes a --data-binary value that begins with @ as a file name, so body has
  // to be literal JSON.
  H2Answer Json(const std::string& method, const std::string& target, const std::string& body) {
    return Curl(method, target, {"-H", "Content-Type: application/json", "--data-binary", body});
  }

  // Destruction runs in reverse order: the server object goes first, the directory it works in
  // last.
  test::TempDir cwd_;
  std::unique_ptr<test::AuthData> data_;
  std::unique_ptr<test::ServedKeldra> server_;
};

// One record runs through the whole test: the id taken from the create answer is used by the
// update, the upload, the range request and the delete, so the order of the steps matters.
TEST_F(HTTP2E2E, HealthRecordsAndFilesAnswerAsOverHTTP11) {
  auto health = Curl("GET", "/api/health", {}, "");
  EXPECT_EQ(health.version, "2");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"message\":\"API is healthy.\",\"code\":200,\"data\":{}}\n");

  auto docs = Json("POST", "/api/collections",
                   R"({"name":"docs","type":"base","listRule":"","viewRule":"","createRule":"",)"
                   R"("updateRule":"","deleteRule":"","fields":[{"name":"title","type":"text"},)"
                   R"({"name":"file","type":"file","maxSize":1000000}]})");
  ASSERT_EQ(docs.status, 200) << docs.body;

  auto created = Json("POST", "/api/collections/docs/records", R"({"title":"first"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id(json::parse(created.body).at("id").as_string());
  auto missing = Json("POST", "/api/collections/nope/records", R"({"title":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body).at("message"), "Missing or invalid collection context.");

  auto updated = Json("PATCH", "/api/collections/docs/records/" + id, R"({"title":"second"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  // %3D is an encoded equals sign; the filter reads title='second' and matches only if the update
  // above was stored.
  auto listed = Curl("GET", "/api/collections/docs/records?filter=title%3D'second'");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json::parse(listed.body).at("totalItems"), 1);
  // The dashboard's files go gzipped to clients that take it.
  auto page = Curl("GET", "/_/", {"--compressed"}, "");
  EXPECT_EQ(page.status, 200);
  // HTTP/2 field names are lower case, so a plain search is enough. --compressed also makes curl
  // unpack the body, which is why the markup can be searched as text below.
  EXPECT_NE(page.headers.find("content-encoding: gzip"), std::string::npos) << page.headers;
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  const std::string upload = cwd_.Join("notes.txt");
  // The temporary stream is closed at the end of the statement, so the 16 bytes are on disk before
  // curl opens the file.
  std::ofstream(upload) << "0123456789abcdef";
  auto with_file = Curl("PATCH", "/api/collections/docs/records/" + id, {"-F", "file=@" + upload});
  ASSERT_EQ(with_file.status, 200) << with_file.body;
  // The stored name is taken from the answer, not assumed to be notes.txt.
  const std::string name(json::parse(with_file.body).at("file").as_string());
  // Both ends of a range count: 4-9 is six bytes, "456789", of the 16 in the file.
  auto range = Curl("GET", "/api/files/docs/" + id + "/" + name, {"-r", "4-9"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "456789");
  EXPECT_NE(range.headers.find("content-range: bytes 4-9/16"), std::string::npos) << range.headers;

  // The body limit holds for a body that arrives in DATA frames.
  const std::string big = cwd_.Join("big.json");
  // 33 << 20 is 34603008 bytes. curl reads them from a file through the @ form, as a single
  // argument of that size could not be passed to a process on Linux.
  std::ofstream(big) << std::string(33 << 20, ' ');
  auto too_large = Curl("POST", "/api/collections/_superusers/auth-with-password",
                        {"-H", "Content-Type: application/json", "--data-binary", "@" + big}, "");
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(json::parse(too_large.body).at("message"), "Request entity too large.");

  EXPECT_EQ(Curl("DELETE", "/api/collections/docs/records/" + id).status, 204);
  EXPECT_EQ(Curl("GET", "/api/collections/docs/records/" + id).status, 404);
}

TEST_F(HTTP2E2E, EventStreamsOnOneConnectionHearRecordChanges) {
  const std::string node = test::NodeExecutable();
  if (node.empty()) GTEST_SKIP() << "no node on PATH";
  ASSERT_EQ(Json("PATCH", "/api/collections/notes", R"({"listRule":"","viewRule":""})").status,
            200);
  // Three parent_path() calls lead from tests/e2e/http2/http2_e2e_test.cpp up to tests, under
  // which support/h2 lies.
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
       "support/h2/h2_client.mjs")
          .string();
  test::Child client({node, script, "events", "http://" + server_->address(), "notes", "5",
                      data_->Tokens().at("root")},
                     {"PATH=/usr/bin:/bin"}, cwd_.path());
  // The record may be created only once all five subscriptions are reported ready; a stream that
  // subscribed later would miss the event and the client would wait in vain.
  ASSERT_TRUE(
      test::WaitFor([&] { return client.Stdout().find("\"ready\":5") != std::string::npos; },
                    std::chrono::seconds(20)))
      << client.Stdout() << client.Stderr();
  // A single create has to show up five times in the client's output, once for each stream.
  ASSERT_EQ(Json("POST", "/api/collections/notes/records", "{}").status, 200);
  // Waiting for the exit first means that the output checked below is the client's final one.
  ASSERT_TRUE(client.Wait(std::chrono::seconds(20)).has_value()) << client.Stdout();
  EXPECT_NE(client.Stdout().find(R"({"received":["create","create","create","create","create"]})"),
            std::string::npos)
      << client.Stdout() << client.Stderr();
}

}  // namespace
}  // namespace kd
