// The record API of `keldra serve` over keep-alive loopback HTTP with wrk (2 threads, 64
// connections), against its own /api/health in the same run: view one of 100,000 records by id
// under a one-condition view rule, list 30 with a filter and a sort on indexed columns
// (skipTotal, as the peers answer lists without a total), and create one record. Rounds of the
// four alternate. Prints each rate and "http view ratio:", "http list ratio:", "http create
// ratio:" (health rate / the route's), then "http create vs sqlite ratio:" (single-row INSERT
// commits per second by hand on the same pragmas / our creates per second).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_app.h"
#include "core/app/app.h"
#include "http_bench.h"
#include "tools/security/random.h"

namespace {

constexpr int kRows = 100000;
constexpr int kRounds = 3;
constexpr int kSeconds = 3;

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The scripts of the three workloads.
void WriteScripts(const fs::path& dir) {
  WriteFile(dir / "view.lua", R"(local i = 0
request = function()
  i = (i + 7919) % )" + std::to_string(kRows) + R"(
  return wrk.format("GET", string.format("/api/collections/items/records/i%014d", i))
end
)");
  WriteFile(dir / "list.lua", R"(local i = 0
request = function()
  i = (i + 37) % 1000
  return wrk.format("GET", "/api/collections/items/records?filter=n%3E" .. i ..
                    "&sort=-at&perPage=30&skipTotal=1")
end
)");
  WriteFile(dir / "create.lua", R"(wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"n":5000,"at":"2026-01-01 00:00:00.000Z","title":"created by the benchmark"}'
)");
}

// Single-row INSERT commits per second on a table like the collection's, with the connection
// settings of the server, for the given time.
double SQLiteCommitsPerSecond(const fs::path& file, std::chrono::seconds duration) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  for (const char* pragma :
       {"PRAGMA busy_timeout = 10000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
        "PRAGMA journal_size_limit = 200000000", "PRAGMA foreign_keys = ON",
        "PRAGMA temp_store = MEMORY", "PRAGMA cache_size = -16000",
        "CREATE TABLE items (id TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT "
        "NULL, n NUMERIC DEFAULT 0 NOT NULL, at TEXT DEFAULT '' NOT NULL, title TEXT DEFAULT '' "
        "NOT NULL)",
        "CREATE INDEX idx_n ON items (n)", "CREATE INDEX idx_at ON items (at)"}) {
    sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO items (id, n, at, title) VALUES (?, ?, ?, ?)", -1, &stmt,
                     nullptr);
  const auto start = std::chrono::steady_clock::now();
  long commits = 0;
  while (std::chrono::steady_clock::now() - start < duration) {
    const std::string id = kd::security::PseudorandomStringWithAlphabet(
        15, "abcdefghijklmnopqrstuvwxyz0123456789");
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, 5000);
    sqlite3_bind_text(stmt, 3, "2026-01-01 00:00:00.000Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, "created by the benchmark", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_DONE) ++commits;
    sqlite3_reset(stmt);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return commits / seconds;
}

}  // namespace

// With "--seed-only", prints the seeded data directory and leaves it (for profiling by hand).
int main(int argc, char** argv) {
  std::string data_dir;
  fs::path scripts;
  {
    // The items of the benchmarks' application, with the rules and indexes of this workload.
    kd::bench::BenchApp seeded(
        kRows, {"CREATE INDEX idx_items_n ON items (n)", "CREATE INDEX idx_items_at ON items (at)"},
        "n >= 0");
    auto items = std::make_shared<kd::core::Collection>(*seeded.items);
    items->ListRule = "n >= 0";
    items->CreateRule = "";
    kd::bench::Check(seeded.app->Save(items), "rules");
    (void)seeded.app->ResetBootstrapState();
    // Kept beyond the seeding application, which removes its folder.
    char pattern[] = "/tmp/kd-crud-bench-XXXXXX";
    scripts = mkdtemp(pattern);
    data_dir = (scripts / "data").string();
    fs::rename(seeded.dir / "data", data_dir);
    fs::create_directories(seeded.dir / "data");
  }
  WriteScripts(scripts);
  if (argc > 1 && std::string(argv[1]) == "--seed-only") {
    std::printf("%s\n", data_dir.c_str());
    return 0;
  }

  double sqlite_rate = 0;
  {
    kd::bench::KeldraProcess keldra(data_dir);
    if (keldra.Address().empty()) {
      std::fprintf(stderr, "keldra serve did not start\n");
      return 1;
    }
    const std::string base = "http://" + keldra.Address();
    const std::string records = base + "/api/collections/items/records";
    struct Workload {
      const char* name;
      std::string url, script;
      std::vector<double> rates;
    };
    std::vector<Workload> workloads = {
        {"health", base + "/api/health", "", {}},
        {"view", records, (scripts / "view.lua").string(), {}},
        {"list", records, (scripts / "list.lua").string(), {}},
        {"create", records, (scripts / "create.lua").string(), {}},
    };
    for (int round = 0; round < kRounds; ++round) {
      for (auto& w : workloads) w.rates.push_back(kd::bench::Wrk(w.url, kSeconds, 2, 64, w.script));
    }
    std::vector<double> medians;
    for (auto& w : workloads) {
      medians.push_back(kd::bench::Median(w.rates));
      std::printf("%s: %.0f req/s\n", w.name, medians.back());
    }
    if (medians[0] == 0 || medians[1] == 0 || medians[2] == 0 || medians[3] == 0) {
      std::printf("http ratios: unavailable (wrk did not run or a route failed)\n");
      return 1;
    }
    std::printf("http view ratio: %.2f\n", medians[0] / medians[1]);
    std::printf("http list ratio: %.2f\n", medians[0] / medians[2]);
    std::printf("http create ratio: %.2f\n", medians[0] / medians[3]);
    sqlite_rate = SQLiteCommitsPerSecond(scripts / "commits.db", std::chrono::seconds(kSeconds));
    std::printf("sqlite single-row commits: %.0f/s\n", sqlite_rate);
    std::printf("http create vs sqlite ratio: %.2f\n", sqlite_rate / medians[3]);
  }
  fs::remove_all(scripts);
  return 0;
}
