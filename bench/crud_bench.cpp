// The record API of `keldra serve` over keep-alive loopback HTTP with wrk (2 threads, 64
// connections), against its own /api/health in the same run: view one of 100,000 records by id
// under a one-condition view rule, list 30 with a filter and a sort on indexed columns
// (skipTotal, as the peers answer lists without a total), and create one record. Rounds of the
// four alternate. Prints each rate and "http view ratio:", "http list ratio:", "http create
// ratio:" (health rate / the route's), then "http create vs sqlite ratio:" (single-row INSERT
// commits per second by hand on the same pragmas and table size / our creates per second), then
// the rates and ratios again with the request log turned off.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_app.h"
#include "core/app/app.h"
#include "core/settings/settings.h"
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
  i = (i + 7919) % )" + std::to_string(kRows) +
                                  R"(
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

// Single-row INSERT commits per second on a table like the collection's (as many rows, the same
// indexes, random ids), with the connection settings of the server, for the given time.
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
  // As many rows as the collection holds, so both sides insert into indexes of the same depth.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string id = kd::bench::ItemId(i);
    const std::string at = "2027-01-01 00:00:" + std::to_string(100000 + i) + ".000Z";
    const std::string title = "Item " + std::to_string(i);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, i % 1000);
    sqlite3_bind_text(stmt, 3, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  long commits = 0;
  while (std::chrono::steady_clock::now() - start < duration) {
    const std::string id =
        kd::security::PseudorandomStringWithAlphabet(15, "abcdefghijklmnopqrstuvwxyz0123456789");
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

struct Rates {
  double health = 0, view = 0, list = 0, create = 0;
};

// Serves the data directory and measures the four workloads in alternating rounds; prints each
// rate and the ratios to health, their names followed by label.
std::optional<Rates> Measure(const std::string& data_dir, const fs::path& scripts,
                             const std::string& label) {
  kd::bench::KeldraProcess keldra(data_dir);
  if (keldra.Address().empty()) {
    std::fprintf(stderr, "keldra serve did not start\n");
    return std::nullopt;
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
  Rates r{kd::bench::Median(workloads[0].rates), kd::bench::Median(workloads[1].rates),
          kd::bench::Median(workloads[2].rates), kd::bench::Median(workloads[3].rates)};
  std::printf("%s: health %.0f, view %.0f, list %.0f, create %.0f req/s\n",
              label.empty() ? "with the request log" : label.c_str() + 1, r.health, r.view, r.list,
              r.create);
  if (r.health == 0 || r.view == 0 || r.list == 0 || r.create == 0) {
    std::printf("http ratios%s: unavailable (wrk did not run or a route failed)\n", label.c_str());
    return std::nullopt;
  }
  std::printf("http view ratio%s: %.2f\n", label.c_str(), r.health / r.view);
  std::printf("http list ratio%s: %.2f\n", label.c_str(), r.health / r.list);
  std::printf("http create ratio%s: %.2f\n", label.c_str(), r.health / r.create);
  return r;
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

  auto first = Measure(data_dir, scripts, "");
  if (!first) return 1;
  const double sqlite_rate =
      SQLiteCommitsPerSecond(scripts / "commits.db", std::chrono::seconds(kSeconds));
  std::printf("sqlite single-row commits: %.0f/s\n", sqlite_rate);
  std::printf("http create vs sqlite ratio: %.2f\n", sqlite_rate / first->create);

  // The same without the request log: what the log costs each route.
  {
    kd::core::BaseAppConfig config;
    config.DataDir = data_dir;
    kd::core::App app = kd::core::NewBaseApp(config);
    kd::bench::Check(app.Bootstrap(), "bootstrap");
    auto settings = app.Settings()->Clone();
    settings->Logs.MaxDays = 0;
    kd::bench::Check(kd::core::SaveSettings(app, *settings), "settings");
    (void)app.ResetBootstrapState();
  }
  if (!Measure(data_dir, scripts, " without the request log")) return 1;
  fs::remove_all(scripts);
  return 0;
}
