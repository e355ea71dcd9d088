// Builds a data directory for the side-by-side runs with peer servers: a "posts" collection
// (title, body, views, published, tags, created, updated; indexes on created and views; every
// rule open) holding the rows of the shared data file, and writes their ids, shuffled, one per
// line.
//
//   peer_seed <posts.tsv> <data dir> <ids file>
//
// The data file is tab-separated without a header: i, title, body, views, published (t/f), tags
// (a JSON array), created (ISO-8601 UTC).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/collections/collection.h"
#include "migrations/migrations.h"

namespace {

// Reads up to each tab in turn, so an empty field between two tabs is kept as an empty string,
// while an empty line gives no parts and a tab at the very end adds no empty last part.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

// "2026-01-02T03:04:05Z" or with a fraction -> "2026-01-02 03:04:05.000Z".
std::string DateTimeText(std::string iso) {
  // The date and time to the second take 19 characters; anything shorter gives an empty string
  // instead of a partial date.
  if (iso.size() < 19) return "";
  std::string out = iso.substr(0, 10) + " " + iso.substr(11, 8);
  std::string millis = "000";
  if (iso.size() > 20 && iso[19] == '.') {
    // Copies at most three fraction digits over the zeros, stopping at the first non-digit: ".5Z"
    // becomes "500", and ".123456Z" is cut to "123" without rounding.
    for (size_t i = 0; i < 3 && 20 + i < iso.size() && std::isdigit(iso[20 + i]); ++i) {
      millis[i] = iso[20 + i];
    }
  }
  return out + "." + millis + "Z";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: peer_seed <posts.tsv> <data dir> <ids file>\n");
    return 2;
  }
  kd::core::BaseAppConfig config;
  config.DataDir = argv[2];
  kd::core::App app = kd::core::NewBaseApp(config);
  // The schema is set up before the collection is saved, and the collection is saved before the
  // raw inserts below, which need its table to exist.
  kd::bench::Check(app.Bootstrap(), "bootstrap");
  auto applied = kd::migrations::RunSystemMigrations(app);
  if (!applied) kd::bench::Check(kd::Fail(applied.error()), "migrations");
  kd::bench::Check(app.ReloadCachedCollections(), "collections");

  auto posts = kd::core::NewBaseCollection("posts");
  posts->ListRule = posts->ViewRule = posts->CreateRule = posts->UpdateRule = posts->DeleteRule =
      "";
  kd::bench::Check(posts->Fields.AddMarshaledJSON(R"([{"name":"title","type":"text"},
      {"name":"body","type":"text"},{"name":"views","type":"number"},
      {"name":"published","type":"bool"},{"name":"tags","type":"json"},
      {"name":"created","type":"autodate","onCreate":true},
      {"name":"updated","type":"autodate","onCreate":true,"onUpdate":true}])"),
                   "fields");
  posts->Indexes = {"CREATE INDEX idx_posts_created ON posts (created)",
                    "CREATE INDEX idx_posts_views ON posts (views)"};
  kd::bench::Check(app.Save(posts), "collection");

  std::ifstream tsv(argv[1]);
  if (!tsv) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> ids;
  {
    // The inserts bypass the record layer and go straight to SQLite. The enclosing block ends the
    // lease before the app's state is reset.
    auto lease = *kd::bench::Handle(app.NonconcurrentDB())->Acquire();
    sqlite3* db = lease->handle();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO posts (id, title, body, views, published, tags, created, "
                       "updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &stmt, nullptr);
    // One transaction around all the inserts spares a commit for each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string line;
    while (std::getline(tsv, line)) {
      auto f = SplitTabs(line);
      // Lines with fewer than seven fields are skipped, and their ids never reach the ids file.
      if (f.size() < 7) continue;
      char id[32];
      // "pb" and 13 zero-padded digits make 15 characters: i = 42 gives "pb0000000000042".
      std::snprintf(id, sizeof id, "pb%013lld", std::stoll(f[0]));
      const std::string created = DateTimeText(f[6]);
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on buffers
      // that last for one pass of the loop.
      sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, f[1].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 3, f[2].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 4, std::stoll(f[3]));
      sqlite3_bind_int(stmt, 5, f[4] == "t" ? 1 : 0);
      sqlite3_bind_text(stmt, 6, f[5].c_str(), -1, SQLITE_TRANSIENT);
      // The same text fills created and updated, since the raw insert has to supply both values
      // itself.
      sqlite3_bind_text(stmt, 7, created.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 8, created.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
        return 1;
      }
      // The statement must be reset before its parameters can be bound again for the next row.
      sqlite3_reset(stmt);
      ids.emplace_back(id);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
    // Gathers index statistics for the query planner, once the rows are committed.
    sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
  }
  (void)app.ResetBootstrapState();

  // The fixed seed repeats the same order for the same rows with the same standard library.
  std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
  std::ofstream out(argv[3]);
  for (const auto& id : ids) out << id << '\n';
  std::printf("seeded %zu posts into %s\n", ids.size(), argv[2]);
  return 0;
}
