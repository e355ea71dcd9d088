// Viewing one record: FindRecordById, then CanAccessRecord with a one-condition rule, then the
// record's public JSON, against a hand-written prepared SELECT with the rule's condition in its
// WHERE, written out with Boost.JSON. Ids cycle through 10,000 records.
// Prints "view ratio: X.XX" (ours / hand-written time), then the same for what the view endpoint
// does: the rule added to the lookup's own query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_field_resolver.h"
#include "core/records/record_queries.h"
#include "dbx/db.h"
#include "migrations/migrations.h"
#include "ratio_reporter.h"
#include "search/filter.h"

namespace {

namespace json = boost::json;

constexpr int kRows = 10000;
constexpr char kRule[] = "n >= 0";

void Check(const kd::Result<>& r, const char* what) {
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
  std::abort();
}

std::shared_ptr<kd::dbx::DB> Handle(const std::shared_ptr<kd::dbx::Builder>& builder) {
  auto db = std::dynamic_pointer_cast<kd::dbx::DB>(builder);
  if (!db) std::abort();
  return db;
}

std::string IdOf(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "i%014d", i);
  return id;
}

struct Env {
  std::filesystem::path dir;
  std::unique_ptr<kd::core::App> app;
  std::shared_ptr<const kd::core::Collection> items;
  std::shared_ptr<const kd::core::RequestInfo> guest = [] {
    auto info = std::make_shared<kd::core::RequestInfo>();
    info->Method = "GET";
    info->Context = kd::core::kRequestInfoContextDefault;
    return info;
  }();

  Env() {
    char pattern[] = "/tmp/kd-view-bench-XXXXXX";
    dir = mkdtemp(pattern);
    kd::core::BaseAppConfig config;
    config.DataDir = (dir / "data").string();
    app = std::make_unique<kd::core::App>(kd::core::NewBaseApp(config));
    Check(app->Bootstrap(), "bootstrap");
    auto applied = kd::migrations::RunSystemMigrations(*app);
    if (!applied) Check(kd::Fail(applied.error()), "migrations");
    Check(app->ReloadCachedCollections(), "collections cache");
    auto c = kd::core::NewBaseCollection("items");
    Check(c->Fields.AddMarshaledJSON(R"([{"name":"n","type":"number"},
        {"name":"at","type":"date"},{"name":"title","type":"text"}])"),
          "fields");
    c->ViewRule = kRule;
    Check(app->Save(c), "collection");
    items = *app->FindCachedCollectionByNameOrId("items");
    Fill();
  }
  ~Env() {
    (void)app->ResetBootstrapState();
    std::filesystem::remove_all(dir);
  }

  void Fill() {
    auto lease = *Handle(app->NonconcurrentDB())->Acquire();
    sqlite3* db = lease->handle();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items (id, n, at, title) VALUES (?, ?, ?, ?)", -1, &stmt,
                       nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string id = IdOf(i);
      const std::string title = "Item " + std::to_string(i);
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, i % 1000);
      sqlite3_bind_text(stmt, 3, "2026-01-02 03:04:05.678Z", -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 4, title.c_str(), -1, SQLITE_TRANSIENT);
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

// By hand: one prepared statement, kept and reset between runs.
std::string HandWritten(const std::string& id) {
  static auto lease = *Handle(env().app->DB())->Acquire();
  static sqlite3_stmt* stmt = [] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(lease->handle(),
                       "SELECT id, n, at, title FROM items WHERE id = ?1 AND n >= 0 LIMIT 1", -1,
                       &s, nullptr);
    return s;
  }();
  sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  auto text = [](int i) {
    return json::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  };
  const auto& items = *env().items;
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    json::object o;
    o.reserve(6);
    o.emplace("at", text(2));
    o.emplace("collectionId", items.Id);
    o.emplace("collectionName", items.Name);
    o.emplace("id", text(0));
    o.emplace("n", sqlite3_column_int64(stmt, 1));
    o.emplace("title", text(3));
    out = json::serialize(o);
  }
  sqlite3_reset(stmt);
  return out;
}

// The floor of the two-step view: the same two statements (the lookup, then the rule's check) by
// hand.
std::string HandWrittenTwoSteps(const std::string& id) {
  static auto lease = *Handle(env().app->DB())->Acquire();
  static sqlite3_stmt* check = [] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(lease->handle(), "SELECT 1 FROM items WHERE id = ?1 AND n >= 0 LIMIT 1", -1,
                       &s, nullptr);
    return s;
  }();
  std::string out = HandWritten(id);
  sqlite3_bind_text(check, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  const bool allowed = sqlite3_step(check) == SQLITE_ROW;
  sqlite3_reset(check);
  return allowed ? out : std::string();
}

std::string Ours(const std::string& id) {
  auto& e = env();
  auto record = e.app->FindRecordById(e.items, id);
  if (!record) return {};
  auto allowed = e.app->CanAccessRecord(**record, e.guest, e.items->ViewRule);
  if (!allowed || !*allowed) return {};
  std::string out;
  (*record)->AppendJSON(out);
  return out;
}

// What the view endpoint does: the rule joins the lookup's own query.
std::string RuleInQuery(const std::string& id) {
  auto& e = env();
  kd::core::RecordQueryFilter rule = [&e](kd::dbx::SelectQuery& q) -> kd::Result<> {
    kd::core::RecordFieldResolver resolver(*e.app, e.items, e.guest, true);
    auto expr = kd::search::FilterData{*e.items->ViewRule}.BuildExpr(resolver);
    if (!expr) return kd::Fail(expr.error());
    q.AndWhere(*expr);
    return resolver.UpdateQuery(q);
  };
  auto record = e.app->FindRecordById(e.items, id, {rule});
  if (!record) return {};
  std::string out;
  (*record)->AppendJSON(out);
  return out;
}

template <std::string (*View)(const std::string&)>
void BM_View(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::string out = View(IdOf(i));
    if (out.empty()) state.SkipWithError("view failed");
    benchmark::DoNotOptimize(out);
    i = (i + 7919) % kRows;
  }
}
BENCHMARK_TEMPLATE(BM_View, HandWritten)
    ->Name("BM_HandWritten")
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_View, HandWrittenTwoSteps)
    ->Name("BM_HandWrittenTwoSteps")
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_View, Ours)->Name("BM_Ours")->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_View, RuleInQuery)
    ->Name("BM_RuleInQuery")
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // Both sides must give the same answer before anything is timed.
  for (int i : {0, 1, 4242, kRows - 1}) {
    if (HandWritten(IdOf(i)) != Ours(IdOf(i)) || Ours(IdOf(i)) != RuleInQuery(IdOf(i))) {
      std::fprintf(stderr, "the views differ:\n%s\n%s\n", HandWritten(IdOf(i)).c_str(),
                   Ours(IdOf(i)).c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  kd::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("view ratio: %.2f\n", reporter.Ratio("BM_Ours", "BM_HandWritten"));
  std::printf("two hand-written steps ratio: %.2f\n",
              reporter.Ratio("BM_HandWrittenTwoSteps", "BM_HandWritten"));
  std::printf("view with the rule in the query ratio: %.2f\n",
              reporter.Ratio("BM_RuleInQuery", "BM_HandWritten"));
  return 0;
}
