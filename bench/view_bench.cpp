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

#include "bench_app.h"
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

using kd::bench::BenchApp;
using kd::bench::Handle;
using kd::bench::ItemId;

// A guest's view request.
const std::shared_ptr<const kd::core::RequestInfo>& Guest() {
  static const std::shared_ptr<const kd::core::RequestInfo> guest = [] {
    auto info = std::make_shared<kd::core::RequestInfo>();
    info->Method = "GET";
    info->Context = kd::core::kRequestInfoContextDefault;
    return info;
  }();
  return guest;
}

BenchApp& env() {
  static BenchApp e(kRows, {}, kRule);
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
  auto allowed = e.app->CanAccessRecord(**record, Guest(), e.items->ViewRule);
  if (!allowed || !*allowed) return {};
  std::string out;
  (*record)->AppendJSON(out);
  return out;
}

// What the view endpoint does: the rule joins the lookup's own query.
std::string RuleInQuery(const std::string& id) {
  auto& e = env();
  kd::core::RecordQueryFilter rule = [&e](kd::dbx::SelectQuery& q) -> kd::Result<> {
    kd::core::RecordFieldResolver resolver(*e.app, e.items, Guest(), true);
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
    std::string out = View(ItemId(i));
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
    if (HandWritten(ItemId(i)) != Ours(ItemId(i)) || Ours(ItemId(i)) != RuleInQuery(ItemId(i))) {
      std::fprintf(stderr, "the views differ:\n%s\n%s\n", HandWritten(ItemId(i)).c_str(),
                   Ours(ItemId(i)).c_str());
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
