// The database layer against raw prepared SQLite calls on a handle with the same settings:
// 10,000 inserts (each its own implicit transaction) and 10,000 selects by id. Prints the ratios
// of layer time over raw time as its last two lines.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/db/base_model.h"
#include "dbx/db.h"
#include "dbx/model_query.h"
#include "dbx/select_query.h"
#include "ratio_reporter.h"

namespace {

constexpr int kRows = 10000;  // per run; the selects read the first kRows ids

// Both sides of the select pair fill this model, so the cost of building the object falls on each
// alike. The id lives in the base class, which is why only the other two columns have fields here.
class Thing : public kd::core::BaseModel, public kd::dbx::MappedModel {
 public:
  std::string name;
  int64_t count = 0;

  std::string TableName() const override { return "things"; }
  // The names here must match the columns in kCreate and the names ScanRow compares against.
  std::vector<std::pair<std::string, kd::dbx::Value>> DBColumns() const override {
    return {{"id", Id}, {"name", name}, {"count", count}};
  }
  std::vector<std::string> PrimaryKey() const override { return {"id"}; }
  kd::Result<> ScanRow(const kd::dbx::RowView& row) override {
    // Columns are matched by name and not by position, so the order of the SELECT list does not
    // matter and a column with another name is passed over.
    for (int i = 0; i < row.ColumnCount(); ++i) {
      const std::string& c = row.Columns()[static_cast<size_t>(i)];
      if (c == "id") (void)kd::dbx::ConvertValue(row.Get(i), Id);
      if (c == "name") (void)kd::dbx::ConvertValue(row.Get(i), name);
      if (c == "count") (void)kd::dbx::ConvertValue(row.Get(i), count);
    }
    // A scanned row already exists in the table, so the model must no longer count as new. The
    // Things that BM_LayerInsert saves never pass through here.
    MarkAsNotNew();
    return {};
  }
};

constexpr char kCreate[] =
    "CREATE TABLE things (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, count INTEGER)";

// The offset keeps the ids at one length: Id(0) is "id100000" and Id(9999) is "id109999". Five
// repetitions of kRows inserts end at "id149999".
std::string Id(int i) { return "id" + std::to_string(100000 + i); }

struct Env {
  std::filesystem::path dir;
  std::unique_ptr<kd::core::App> app;
  std::shared_ptr<kd::dbx::DB> raw;  // a separate file with the same connection settings

  Env() {
    char pattern[] = "/tmp/kd-bench-XXXXXX";
    // mkdtemp writes the final name into its argument, so the pattern has to be a writable array.
    dir = mkdtemp(pattern);
    kd::core::BaseAppConfig config;
    config.DataDir = (dir / "data").string();
    app = std::make_unique<kd::core::App>(kd::core::NewBaseApp(config));
    if (!app->Bootstrap()) std::abort();
    (void)app->NonconcurrentDB()->Exec(kCreate);
    raw = *kd::dbx::DB::Open((dir / "raw.db").string() + kd::core::kDefaultConnectionPragmas);
    // With one connection, each raw benchmark leases it for its whole run and gives it back on
    // return.
    raw->SetMaxOpenConns(1);
    (void)raw->Exec(kCreate);
  }
  ~Env() {
    (void)app->ResetBootstrapState();
    // Drops this handle on raw.db before the directory that holds the file is deleted.
    raw.reset();
    std::filesystem::remove_all(dir);
  }
};

Env& env() {
  // Built on the first call. In the registered order that is the Acquire in BM_RawInsert, ahead of
  // its loop, so the set-up stays out of the times.
  static Env e;
  return e;
}

// Inserted ids keep counting across repetitions, so every run inserts new rows.
int next_raw_id = 0;
// The two sides write to separate databases, so each has its own counter and both insert the same
// sequence of ids.
int next_layer_id = 0;

void BM_RawInsert(benchmark::State& state) {
  auto lease = *env().raw->Acquire();
  sqlite3* db = lease->handle();
  sqlite3_stmt* stmt = nullptr;
  // Prepared once outside the loop, which leaves binding, stepping and resetting as the raw cost
  // per row.
  sqlite3_prepare_v2(db, "INSERT INTO things (id, name, count) VALUES (?, ?, ?)", -1, &stmt,
                     nullptr);
  for (auto _ : state) {
    int i = next_raw_id++;
    std::string id = Id(i);
    // SQLite copies the id, a local of this iteration. The name is a literal that outlives the
    // statement, so SQLITE_STATIC lets it be used in place.
    sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "a name", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 3, i);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    // Binding to a statement that was stepped and not reset fails with SQLITE_MISUSE, so the next
    // iteration depends on this.
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

void BM_LayerInsert(benchmark::State& state) {
  for (auto _ : state) {
    int i = next_layer_id++;
    auto thing = std::make_shared<Thing>();
    thing->Id = Id(i);
    thing->name = "a name";
    thing->count = i;
    if (!env().app->Save(thing)) state.SkipWithError("save failed");
  }
}

void BM_RawSelect(benchmark::State& state) {
  auto lease = *env().raw->Acquire();
  sqlite3* db = lease->handle();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, name, count FROM things WHERE id=? LIMIT 1", -1, &stmt,
                     nullptr);
  int i = 0;
  for (auto _ : state) {
    // Wraps after kRows, so each id read is one that the first insert repetition wrote.
    std::string id = Id(i++ % kRows);
    sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("select failed");
    Thing t;
    // The column pointers die at the reset below, so the texts are copied into the model first.
    t.Id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    t.name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    t.count = sqlite3_column_int64(stmt, 2);
    benchmark::DoNotOptimize(t);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

void BM_LayerSelect(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Thing t;
    if (!env().app->ModelQuery(t).Model(kd::dbx::Value{Id(i++ % kRows)}, t)) {
      state.SkipWithError("select failed");
    }
    benchmark::DoNotOptimize(t);
  }
}

// Each is repeated and compared by its median, which a noisy machine moves least.
constexpr int kRepetitions = 5;
// The fixed iteration count makes every repetition insert exactly kRows rows instead of a number
// the library picks.
#define KD_DB_BENCHMARK(fn)           \
  BENCHMARK(fn)                       \
      ->Iterations(kRows)             \
      ->Repetitions(kRepetitions)     \
      ->Unit(benchmark::kMicrosecond) \
      ->ReportAggregatesOnly(true)
// The inserts have to be registered before the selects, which read the rows they leave behind.
KD_DB_BENCHMARK(BM_RawInsert);
KD_DB_BENCHMARK(BM_LayerInsert);
KD_DB_BENCHMARK(BM_RawSelect);
KD_DB_BENCHMARK(BM_LayerSelect);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kd::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("insert ratio: %.2f\n", reporter.Ratio("BM_LayerInsert", "BM_RawInsert"));
  std::printf("select ratio: %.2f\n", reporter.Ratio("BM_LayerSelect", "BM_RawSelect"));
  benchmark::Shutdown();
  return 0;
}
