// Backups of the real executable over loopback, on the seeded data of auth_fixture.h: archives
// made, listed, downloaded and opened, uploaded and deleted; a restore that replaces the process
// and serves the restored data; a broken archive that changes nothing; automatic backups with
// their retention; writes that go on while a backup is made.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/auth_fixture.h"
#include "support/served_keldra.h"
#include "support/test_support.h"
#include "tools/archive/zip.h"

namespace kd {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using Answer = test::ServedKeldra::Answer;

// Each test gets a temporary directory, seeded data and a server process of its own, so nothing
// carries over from one test to the next. Requests go through Call, which takes its tokens from
// the seeded data. Downloads go straight to the server with a file token in the query instead.
// What the API reports is compared with the list from Keys, the count from Notes and, for an
// opened archive, the rows CheckedRows reads from the database file. Backups and restores may
// finish after their request was answered, so such tests wait before they look.
class BackupsE2E : public ::testing::Test {
 protected:
  // The data is seeded before the server starts on the parent directory. A failed ASSERT here
  // makes gtest skip the test body, so tests can rely on a running server and an existing memos
  // collection.
  void SetUp() override {
    data_ = std::make_unique<test::AuthData>(cwd_.Join("qm_kd_data"));
    server_ = std::make_unique<test::ServedKeldra>(cwd_.path());
    ASSERT_FALSE(server_->address().empty()) << server_->Stderr();
    auto memos = Call("POST", "/api/collections",
                      R"({"name":"memos","type":"base","fields":[{"name":"title","type":"text"},)"
                      R"({"name":"body","type":"json","maxSize":1000000}]})");
    ASSERT_EQ(memos.status, 200) << memos.text;
  }

  // An empty who sends no Authorization header, which makes the caller a guest. The token is sent
  // bare, without a scheme in front. Content-Type goes out only with a body.
  Answer Call(std::string_view method, const std::string& target, std::string_view body = {},
              const std::string& who = "root", const std::string& type = "application/json") {
    std::string headers;
    if (!who.empty()) headers += "Authorization: " + data_->Tokens().at(who) + "\r\n";
    if (!body.empty()) headers += "Content-Type: " + type + "\r\n";
    return server_->Call(method, target, headers, body);
  }

  // Sorted so that tests can compare whole lists and use fixed positions: '@' sorts before
  // lowercase letters, so automatic backups come ahead of the named ones.
  std::vector<std::string> Keys() {
    auto a = Call("GET", "/api/backups");
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<std::string> keys;
    for (const auto& item : a.body.as_array()) keys.emplace_back(item.at("key").as_string());
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // The token goes into the query of a download, which is then sent without an Authorization
  // header, so it alone decides about access.
  std::string FileToken(const std::string& who) {
    auto a = Call("POST", "/api/files/token", {}, who);
    EXPECT_EQ(a.status, 200) << a.text;
    return std::string(a.body.at("token").as_string());
  }

  // The filename is put between quotes unescaped, so it must hold no quote or line break. The part
  // declares application/zip whatever the content is, which lets a test send something else under
  // that label.
  Answer Upload(const std::string& filename, const std::string& content) {
    const std::string body =
        "--kdboundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
        "\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--kdboundary--\r\n";
    return Call("POST", "/api/backups/upload", body, "root",
                "multipart/form-data; boundary=kdboundary");
  }

  Answer NewNote(const std::string& title, const std::string& body = "") {
    return Call("POST", "/api/collections/memos/records",
                json::serialize(json::object{{"title", title}, {"body", body}}));
  }

  // One item per page keeps the answer small, as totalItems counts all records. A failed request
  // gives -1, which matches no real count.
  int64_t Notes() {
    auto a = Call("GET", "/api/collections/memos/records?perPage=1");
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? a.body.at("totalItems").as_int64() : -1;
  }

  // Members are destroyed in reverse order, so the server goes before the directory it works in.
  test::TempDir cwd_;
  std::unique_ptr<test::AuthData> data_;
  std::unique_ptr<test::ServedKeldra> server_;
};

// The rows of the table in the database file, after its integrity check; -1 when it fails.
int64_t CheckedRows(const std::string& db_path, const std::string& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite may hand out a handle even when opening fails, and it has to be closed too; closing a
    // null handle does nothing.
    sqlite3_close(db);
    return -1;
  }
  int64_t rows = -1;
  sqlite3_stmt* st = nullptr;
  // A sound database answers with the single row "ok", so the first row decides. If the file is no
  // database, the statement stays null, stepping it yields no row, and the result is -1.
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  const bool ok = sqlite3_step(st) == SQLITE_ROW &&
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
  sqlite3_finalize(st);
  if (ok) {
    // A table name can't be bound as a parameter, so it is spliced in; pass fixed names only. A
    // missing table leaves rows at -1.
    sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM `" + table + "`").c_str(), -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) rows = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(BackupsE2E, ABackupIsTheWholeDataDirectoryWithoutItsLogsOrItsBackups) {
  ASSERT_EQ(NewNote("kept").status, 200);
  // The body names no backup, so the server makes up the name that the pattern below describes.
  auto made = Call("POST", "/api/backups", "{}");
  ASSERT_EQ(made.status, 204) << made.text;
  auto keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(std::regex_match(keys[0], std::regex(R"(kd_backup_acme_\d{14}\.zip)"))) << keys[0];
  auto listed = Call("GET", "/api/backups");
  EXPECT_GT(listed.body.at(0).at("size").as_int64(), 0);
  EXPECT_TRUE(listed.body.at(0).as_object().contains("modified"));

  // Downloads need a superuser's file token.
  EXPECT_EQ(server_->Call("GET", "/api/backups/" + keys[0]).status, 403);
  EXPECT_EQ(server_->Call("GET", "/api/backups/" + keys[0] + "?token=" + FileToken("ann")).status,
            403);
  auto zip = server_->Call("GET", "/api/backups/" + keys[0] + "?token=" + FileToken("root"));
  ASSERT_EQ(zip.status, 200);
  EXPECT_NE(zip.raw.Header("content-disposition").find(keys[0]), std::string::npos);

  test::TempDir out;
  std::ofstream(out.Join("b.zip"), std::ios::binary) << zip.text;
  ASSERT_TRUE(archive::Extract(out.Join("b.zip"), out.Join("x")));
  EXPECT_EQ(CheckedRows(out.Join("x/data.db"), "memos"), 1);
  // The number of log rows isn't fixed, so any count will do; only the -1 of a damaged or missing
  // database fails.
  EXPECT_GE(CheckedRows(out.Join("x/auxiliary.db"), "_logs"), 0);
  // With no write-ahead log in the archive, the note counted above must be in data.db itself.
  for (const char* absent : {"data.db-wal", "auxiliary.db-wal", "backups", ".kd_temp_to_delete"}) {
    EXPECT_FALSE(fs::exists(out.Join(std::string("x/") + absent))) << absent;
  }
}

TEST_F(BackupsE2E, NamesUploadsAndDeletes) {
  // Each name is wrong in its own way: a capital letter, the @auto_ prefix of automatic backups,
  // another extension, a path that leaves the directory.
  for (const char* bad : {"Backup.zip", "@auto_kd_backup_x.zip", "a.tar", "../a.zip"}) {
    auto a = Call("POST", "/api/backups", json::serialize(json::object{{"name", bad}}));
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body.at("data").at("name").at("code"), "validation_match_invalid") << bad;
  }
  ASSERT_EQ(Call("POST", "/api/backups", R"({"name":"a.zip"})").status, 204);
  auto twice = Call("POST", "/api/backups", R"({"name":"a.zip"})");
  EXPECT_EQ(twice.body.at("data").at("name").at("code"), "validation_backup_name_exists");

  const std::string zip =
      server_->Call("GET", "/api/backups/a.zip?token=" + FileToken("root")).text;
  EXPECT_EQ(Upload("b.zip", zip).status, 204);
  EXPECT_EQ(Upload("b.zip", zip).body.at("data").at("file").at("code"),
            "validation_backup_name_exists");
  // The name and the declared type are fine here, so the refusal comes from the content.
  EXPECT_EQ(Upload("c.zip", "not a zip at all").body.at("data").at("file").at("code"),
            "validation_invalid_mime_type");
  EXPECT_EQ(Upload("Not Allowed.zip", zip).body.at("data").at("file").at("code"),
            "validation_match_invalid");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"a.zip", "b.zip"}));

  EXPECT_EQ(Call("DELETE", "/api/backups/a.zip").status, 204);
  // Deleting a key that is already gone is a 400, not a 404.
  EXPECT_EQ(Call("DELETE", "/api/backups/a.zip").status, 400);
  EXPECT_EQ(Call("DELETE", "/api/backups/b.zip", {}, "ann").status, 403);
  EXPECT_EQ(Keys(), std::vector<std::string>{"b.zip"});
}

TEST_F(BackupsE2E, ARestoreReplacesTheProcessAndServesTheRestoredData) {
  // On a fixed port: the new process can bind it only if the old one left no socket open.
  const std::string address = "127.0.0.1:" + std::to_string(test::FreePort());
  // Without this, the new server would be started before the assignment below destroys the old
  // one, and both would run on the same data.
  server_.reset();
  server_ = std::make_unique<test::ServedKeldra>(cwd_.path(),
                                                 std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                 std::vector<std::string>{}, address);
  ASSERT_EQ(server_->address(), address) << server_->Stderr();
  // "before" goes into the archive and "after" doesn't, so the count is 2 now and must be 1 once
  // the restore is done.
  ASSERT_EQ(NewNote("before").status, 200);
  ASSERT_EQ(Call("POST", "/api/backups", R"({"name":"snap.zip"})").status, 204);
  ASSERT_EQ(NewNote("after").status, 200);
  ASSERT_EQ(Notes(), 2);

  auto restore = Call("POST", "/api/backups/snap.zip/restore");
  ASSERT_EQ(restore.status, 204) << restore.text;
  ASSERT_TRUE(server_->WaitForRestart()) << server_->Stdout() << server_->Stderr();
  EXPECT_EQ(server_->address(), address);
  EXPECT_EQ(Notes(), 1);
  // The restored directory keeps its backups, and nothing of the replaced content is left.
  EXPECT_EQ(Keys(), std::vector<std::string>{"snap.zip"});
  for (const auto& entry : fs::directory_iterator(cwd_.Join("qm_kd_data"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kd_restore_old_")) << entry.path();
  }
  // An unknown key is refused at once, while an archive that exists but can't be restored is
  // accepted first and fails later.
  EXPECT_EQ(Call("POST", "/api/backups/missing.zip/restore").status, 400);
}

TEST_F(BackupsE2E, ABrokenArchiveChangesNothing) {
  ASSERT_EQ(NewNote("stays").status, 200);
  test::TempDir parts;
  fs::create_directories(parts.Join("src"));
  std::ofstream(parts.Join("src/hello.txt")) << "no database here";
  // This is a valid zip without a database, so it passes the content check of the upload and fails
  // only when it is restored.
  ASSERT_TRUE(archive::Create(parts.Join("src"), parts.Join("broken.zip"), {}));
  std::ifstream in(parts.Join("broken.zip"), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(Upload("broken.zip", zip).status, 204);

  ASSERT_EQ(Call("POST", "/api/backups/broken.zip/restore").status, 204);
  // The restore fails on its task after a second and logs why; the server keeps serving the
  // same data, and takes the next backup.
  EXPECT_FALSE(server_->WaitForRestart(std::chrono::seconds(3)));
  EXPECT_EQ(Notes(), 1);
  // Retried because the failed restore may still be finishing. The first 204 ends the wait, so the
  // name is used only once.
  EXPECT_TRUE(test::WaitFor(
      [&] { return Call("POST", "/api/backups", R"({"name":"after.zip"})").status == 204; }));
}

TEST_F(BackupsE2E, AutomaticBackupsKeepTheNewestAndLeaveTheOthers) {
  // The schedule only has to exist, as the test starts the job by hand.
  ASSERT_EQ(
      Call("PATCH", "/api/settings", R"({"backups":{"cron":"0 3 * * *","cronMaxKeep":2}})").status,
      200);
  ASSERT_EQ(Call("POST", "/api/backups", R"({"name":"mine.zip"})").status, 204);
  // The automatic backups of the moment, once no backup is running.
  const auto automatic = [&] {
    std::vector<std::string> out;
    auto health = Call("GET", "/api/health");
    // An empty list means "not yet" to the wait below, which needs at least one key.
    if (health.status != 200 || !health.body.at("data").at("canBackup").as_bool()) return out;
    for (const auto& key : Keys()) {
      if (key.starts_with("@auto_")) out.push_back(key);
    }
    return out;
  };
  std::vector<std::string> before;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new name
    ASSERT_EQ(Call("POST", "/api/crons/__kdAutoBackup__").status, 204);
    // The job answers at once and runs on: wait for its backup (and the retention after it).
    std::vector<std::string> now;
    ASSERT_TRUE(test::WaitFor([&] {
      now = automatic();
      // The expected sizes are 1, 2 and 2. In the third round the size alone proves nothing, so
      // the keys must differ too: the newest has come and the oldest has gone. While all three
      // exist, the size of 3 keeps the wait going.
      return now.size() == std::min<size_t>(i + 1, 2) && now != before;
    }));
    before = now;
  }
  auto keys = Keys();
  // Two automatic backups and mine.zip, which doesn't count towards cronMaxKeep.
  ASSERT_EQ(keys.size(), 3u) << json::serialize(Call("GET", "/api/backups").body);
  EXPECT_TRUE(keys[0].starts_with("@auto_kd_backup_acme_")) << keys[0];
  EXPECT_TRUE(keys[1].starts_with("@auto_kd_backup_acme_")) << keys[1];
  EXPECT_EQ(keys[2], "mine.zip");
  // An automatic backup downloads and deletes like any other.
  EXPECT_EQ(server_->Call("GET", "/api/backups/" + keys[0] + "?token=" + FileToken("root")).status,
            200);
  EXPECT_EQ(Call("DELETE", "/api/backups/" + keys[0]).status, 204);

  // Without a schedule there is no job.
  ASSERT_EQ(Call("PATCH", "/api/settings", R"({"backups":{"cron":""}})").status, 200);
  EXPECT_EQ(Call("POST", "/api/crons/__kdAutoBackup__").status, 404);
}

TEST_F(BackupsE2E, WritesGoOnWhileABackupIsMade) {
  // Some bulk for the archive to work on.
  std::string bulk(200000, 'x');
  // About 4 MB in all; each body stays well below the field's maxSize of 1000000.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(NewNote("bulk", bulk + std::to_string(i)).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, written{0};
  std::atomic<int64_t> longest_ms{0};
  std::thread writer([&] {
    while (!stop) {
      const auto start = std::chrono::steady_clock::now();
      const int status = NewNote("during").status;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (status != 200) ++failed;
      ++written;
      // Comparing and then storing is enough, as only this thread writes the value.
      if (ms > longest_ms) longest_ms = ms;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto made = Call("POST", "/api/backups", R"({"name":"busy.zip"})");
  const auto backup_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The writer uses locals of this test, and destroying a thread that wasn't joined ends the
  // process, so it is joined before anything is checked.
  stop = true;
  writer.join();
  EXPECT_EQ(made.status, 204) << made.text;
  EXPECT_EQ(failed, 0);
  // The times are printed, not checked, as they depend on the machine. The count includes writes
  // from the 100 ms before and after the backup.
  std::printf("backup took %lld ms; %d writes meanwhile, the longest waited %lld ms\n",
              static_cast<long long>(backup_ms), written.load(),
              static_cast<long long>(longest_ms.load()));
}

}  // namespace
}  // namespace kd
