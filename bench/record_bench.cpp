// The record layer against hand-written SQLite and Boost.JSON code on the same database file:
// reading a 10,000-row collection into the JSON array text a list response sends, and 2,000
// creates. Prints the ratios of record time over raw time as its last two lines.
//
// The raw read serialises with Boost.JSON's own writer, as hand-written code would; the record read
// writes each record's JSON text straight from its values, as the system's list responses do, so
// that writer's share is part of the ratio.
// Integral numbers are read as integers, which both writers print alike ("42"), and the two texts
// are checked equal before anything is timed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/db.h"
#include "migrations/migrations.h"
#include "ratio_reporter.h"
#include "tools/security/random.h"
#include "tools/types/datetime.h"
#include "tools/types/json_text.h"

namespace {

namespace json = boost::json;

constexpr int kRows = 10000;    // rows of "posts", every one read by each read iteration
constexpr int kCreates = 2000;  // creates per repetition of the insert pair
constexpr int kReadIterations = 5;

constexpr char kFields[] = R"([
  {"name": "title", "type": "text"},
  {"name": "body", "type": "text"},
  {"name": "views", "type": "number"},
  {"name": "draft", "type": "bool"},
  {"name": "tags", "type": "select", "maxSelect": 5, "values": ["a", "b", "c", "d", "e"]},
  {"name": "meta", "type": "json"},
  {"name": "created", "type": "autodate", "onCreate": true}
])";

constexpr char kBody[] =
    "A body of a few sentences, about the length a short post has. It is the same for every row, "
    "which does not matter here: the cost measured is per value, not per distinct value.";

// The values of row i, as the columns hold them.
struct Row {
  std::string id, title, tags, meta;
  int64_t views;
  bool draft;
};

Row MakeRow(const char* prefix, int i) {
  char id[32];
  std::snprintf(id, sizeof id, "%s%014d", prefix, i);
  static constexpr const char* kTagSets[] = {"[]", R"(["a"])", R"(["b","c"])", R"(["a","d","e"])"};
  return Row{id,
             "Post number " + std::to_string(i),
             kTagSets[i % 4],
             R"({"rank":)" + std::to_string(i) + R"(,"lang":"en","flags":[true,false]})",
             i % 1000,
             i % 3 == 0};
}

std::shared_ptr<kd::dbx::DB> Handle(const std::shared_ptr<kd::dbx::Builder>& builder) {
  auto db = std::dynamic_pointer_cast<kd::dbx::DB>(builder);
  if (!db) std::abort();
  return db;
}

void Check(const kd::Result<>& r, const char* what) {
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
  std::abort();
}

constexpr char kInsert[] =
    "INSERT INTO {} (id, title, body, views, draft, tags, meta, created) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

std::string InsertSQL(const std::string& table) {
  std::string sql = kInsert;
  sql.replace(sql.find("{}"), 2, table);
  return sql;
}

void BindRow(sqlite3_stmt* stmt, const Row& row, const std::string& created) {
  sqlite3_bind_text(stmt, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, row.title.data(), static_cast<int>(row.title.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, kBody, -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 4, row.views);
  sqlite3_bind_int(stmt, 5, row.draft ? 1 : 0);
  sqlite3_bind_text(stmt, 6, row.tags.data(), static_cast<int>(row.tags.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 7, row.meta.data(), static_cast<int>(row.meta.size()), SQLITE_STATIC);
  sqlite3_bind_text(stmt, 8, created.data(), static_cast<int>(created.size()), SQLITE_STATIC);
}

struct Env {
  std::filesystem::path dir;
  std::unique_ptr<kd::core::App> app;
  std::shared_ptr<const kd::core::Collection> posts;
  // The creates go to a second collection of the same fields, so "posts" keeps kRows rows.
  std::shared_ptr<const kd::core::Collection> created;

  Env() {
    char pattern[] = "/tmp/kd-record-bench-XXXXXX";
    dir = mkdtemp(pattern);
    kd::core::BaseAppConfig config;
    config.DataDir = (dir / "data").string();
    app = std::make_unique<kd::core::App>(kd::core::NewBaseApp(config));
    Check(app->Bootstrap(), "bootstrap");
    auto applied = kd::migrations::RunSystemMigrations(*app);
    if (!applied) Check(kd::Fail(applied.error()), "migrations");
    Check(app->ReloadCachedCollections(), "collections cache");
    posts = SaveCollection("posts");
    created = SaveCollection("posts_created");
    Fill();
  }
  ~Env() {
    (void)app->ResetBootstrapState();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<const kd::core::Collection> SaveCollection(const std::string& name) {
    auto c = kd::core::NewBaseCollection(name);
    Check(c->Fields.AddMarshaledJSON(kFields), "fields");
    Check(app->Save(c), "collection save");
    auto cached = app->FindCachedCollectionByNameOrId(name);
    if (!cached) std::abort();
    return *cached;
  }

  // One transaction of prepared inserts: the set-up is not what is measured.
  void Fill() {
    auto lease = *Handle(app->NonconcurrentDB())->Acquire();
    sqlite3* db = lease->handle();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, InsertSQL("posts").c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      std::abort();
    }
    const std::string now = kd::types::NowDateTime().String();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      Row row = MakeRow("p", i);
      BindRow(stmt, row, now);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
  }
};

Env& env() {
  static Env e;
  return e;
}

// ---- reads

std::string RawRead() {
  auto lease = *Handle(env().app->DB())->Acquire();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(lease->handle(),
                     "SELECT id, title, body, views, draft, tags, meta, created FROM posts", -1,
                     &stmt, nullptr);
  auto text = [stmt](int i) {
    return json::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  };
  const auto& posts = *env().posts;
  json::array out;
  out.reserve(kRows);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    json::object o;
    o.reserve(10);
    // The keys in the order of the record's public form (sorted), so the texts compare equal.
    o.emplace("body", text(2));
    o.emplace("collectionId", posts.Id);
    o.emplace("collectionName", posts.Name);
    o.emplace("created", text(7));
    o.emplace("draft", sqlite3_column_int64(stmt, 4) != 0);
    o.emplace("id", text(0));
    o.emplace("meta",
              sqlite3_column_type(stmt, 6) == SQLITE_NULL ? json::value() : json::parse(text(6)));
    o.emplace("tags", json::parse(text(5)));
    o.emplace("title", text(1));
    if (sqlite3_column_type(stmt, 3) == SQLITE_INTEGER) {
      o.emplace("views", sqlite3_column_int64(stmt, 3));
    } else {
      o.emplace("views", sqlite3_column_double(stmt, 3));
    }
    out.emplace_back(std::move(o));
  }
  sqlite3_finalize(stmt);
  return json::serialize(out);
}

std::string RecordRead() {
  auto records = env().app->FindAllRecords("posts");
  if (!records) return {};
  std::string out;
  out += '[';
  for (size_t i = 0; i < records->size(); ++i) {
    if (i > 0) out += ',';
    (*records)[i]->AppendJSON(out);
  }
  out += ']';
  return out;
}

void BM_RawRead(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = RawRead();
    benchmark::DoNotOptimize(text);
  }
}

void BM_RecordRead(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = RecordRead();
    if (text.empty()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(text);
  }
}

// ---- creates (each its own implicit transaction, as a single create request makes)

// Ids are random as the records' are (15 characters, drawn once per row as hand-written code
// would).
constexpr char kIdAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
int next_raw_id = 0;
int next_record_row = 0;

void BM_RawInsert(benchmark::State& state) {
  auto lease = *Handle(env().app->NonconcurrentDB())->Acquire();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(lease->handle(), InsertSQL("posts_created").c_str(), -1, &stmt, nullptr);
  for (auto _ : state) {
    Row row = MakeRow("", next_raw_id++);
    row.id = kd::security::RandomStringWithAlphabet(15, kIdAlphabet);
    std::string now = kd::types::NowDateTime().String();
    BindRow(stmt, row, now);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

void BM_RecordCreate(benchmark::State& state) {
  for (auto _ : state) {
    Row row = MakeRow("", next_record_row++);
    json::object data{{"title", row.title},
                      {"body", kBody},
                      {"views", row.views},
                      {"draft", row.draft},
                      {"tags", json::parse(row.tags)},
                      {"meta", json::parse(row.meta)}};
    auto record = kd::core::NewRecord(env().created);
    record->Load(data);
    if (!env().app->Save(record)) state.SkipWithError("save failed");
  }
}

// Each is repeated and compared by its median, which a noisy machine moves least.
constexpr int kRepetitions = 9;
#define KD_RECORD_BENCHMARK(fn, iterations) \
  BENCHMARK(fn)                             \
      ->Iterations(iterations)              \
      ->Repetitions(kRepetitions)           \
      ->Unit(benchmark::kMicrosecond)       \
      ->ReportAggregatesOnly(true)
KD_RECORD_BENCHMARK(BM_RawRead, kReadIterations);
KD_RECORD_BENCHMARK(BM_RecordRead, kReadIterations);
KD_RECORD_BENCHMARK(BM_RawInsert, kCreates);
KD_RECORD_BENCHMARK(BM_RecordCreate, kCreates);

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (the 3 MB texts) come from the heap and freed memory stays with the process,
  // as in a server that has warmed up. Otherwise whether glibc maps and unmaps them at every
  // iteration depends on what ran before, and the page faults of that churn swing the times by
  // a factor of three from one run to the next.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // The repetitions of the raw and the record runs alternate in random order, so a slow spell of
  // the machine (the disk above all) falls on both sides alike rather than on one of them.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Both reads must produce the same document, or the comparison means nothing.
  if (RawRead() != RecordRead()) {
    std::fprintf(stderr, "the raw and the record reads differ\n");
    return 1;
  }
  kd::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("record create ratio: %.2f\n", reporter.Ratio("BM_RecordCreate", "BM_RawInsert"));
  std::printf("record read ratio: %.2f\n", reporter.Ratio("BM_RecordRead", "BM_RawRead"));
  benchmark::Shutdown();
  return 0;
}
