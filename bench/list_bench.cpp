// A list request's query path against hand-written SQLite: 30 of 100,000 records with a filter on
// an indexed number field and a sort on an indexed date, read through the list provider with the
// record field resolver (parse from the cache, resolve, build, scan into records, JSON), against
// the same page read by a prepared SELECT written by hand and turned into the same JSON.
// Prints "list ratio: X.XX" (provider / hand-written time). Then the build of a 10-condition rule
// with its parse taken from the cache against parsing it every time: "filter cache ratio: X.XX".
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
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_field_resolver.h"
#include "core/records/record_queries.h"
#include "dbx/db.h"
#include "fexpr/fexpr.h"
#include "migrations/migrations.h"
#include "ratio_reporter.h"
#include "search/filter.h"
#include "search/provider.h"
#include "search/sort.h"
#include "tools/types/datetime.h"

namespace {

namespace json = boost::json;

constexpr int kRows = 100000;
// Fill sets n to i % 1000, so this keeps 501 to 999: 499 rows in every 1,000, or 49,900 of the
// 100,000. The statement in HandWritten repeats the same bound and sort and must change together
// with these two constants.
constexpr char kFilter[] = "n > 500";
constexpr char kSort[] = "-at";
// Five comparisons, a nested group of three joined by ||, and two more comparisons make the ten
// conditions. The group and the :lower modifier give the parser more than a flat list to work on.
constexpr char kRule[] =
    "n > 1 && n < 900 && title != '' && title ~ 'Item' && at > '2020-01-01 00:00:00.000Z' && "
    "(n = 5 || n = 6 || n = 7) && id != '' && title:lower ~ 'item'";

using kd::bench::BenchApp;
using kd::bench::Handle;

BenchApp& env() {
  static BenchApp e(
      kRows, {"CREATE INDEX idx_items_n ON items (n)", "CREATE INDEX idx_items_at ON items (at)"});
  return e;
}

// The page by hand: one prepared statement, kept and reset between runs as a careful
// hand-written server would.
std::string HandWritten() {
  // The lease must be initialised before the statement, which is prepared on its connection. Its
  // own initialiser calls env(), so the environment is complete first and, being a static too, is
  // destroyed after the lease.
  static auto lease = *Handle(env().app->DB())->Acquire();
  static sqlite3_stmt* stmt = [] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(lease->handle(),
                       "SELECT id, n, at, title FROM items WHERE n > ?1 ORDER BY at DESC LIMIT 30",
                       -1, &s, nullptr);
    return s;
  }();
  sqlite3_bind_int64(stmt, 1, 500);
  // The view points into SQLite's memory and holds only until the next step or reset. Putting it
  // into the JSON object copies the text.
  auto text = [](int i) {
    return json::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                             static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
  };
  const auto& items = *env().items;
  json::array out;
  out.reserve(30);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The keys go in sorted order, as the records write them. Any other order would change the
    // text and fail the comparison in main.
    json::object o;
    o.reserve(6);
    o.emplace("at", text(2));
    o.emplace("collectionId", items.Id);
    o.emplace("collectionName", items.Name);
    o.emplace("id", text(0));
    o.emplace("n", sqlite3_column_int64(stmt, 1));
    o.emplace("title", text(3));
    out.emplace_back(std::move(o));
  }
  // Ends the read and makes the statement ready for the next call. The bound 500 would survive
  // this, but it is bound again each time as a request would do.
  sqlite3_reset(stmt);
  return json::serialize(out);
}

std::string ThroughProvider() {
  auto& e = env();
  // The resolver and the provider are built anew on each call, so their construction is part of
  // the measured time.
  kd::core::RecordFieldResolver resolver(*e.app, e.items, nullptr, false);
  kd::search::Provider provider(resolver);
  // The total is skipped because the hand-written side runs no count either: one page query is
  // compared with one page query.
  provider.Query(*e.app->RecordQuery(e.items))
      .AddFilter({kFilter})
      .Sort(kd::search::ParseSortFromString(kSort))
      .PerPage(30)
      .SkipTotal(true);
  // The records write their JSON text themselves, as list answers do.
  std::string out;
  // The callback scans the rows itself and appends their text to the captured string. The empty
  // array it returns only satisfies the signature.
  auto result = provider.Exec([&](kd::dbx::SelectQuery& query) -> kd::Result<json::value> {
    auto records = kd::core::ScanRecords(query, e.items);
    if (!records) return kd::Fail(records.error());
    out += '[';
    for (size_t i = 0; i < records->size(); ++i) {
      if (i > 0) out += ',';
      (*records)[i]->AppendJSON(out);
    }
    out += ']';
    return json::value(json::array());
  });
  // Failure gives an empty string, which cannot be mistaken for an empty page, since that would be
  // "[]".
  if (!result) return {};
  return out;
}

void BM_HandWritten(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(HandWritten());
}
BENCHMARK(BM_HandWritten)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Provider(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = ThroughProvider();
    if (out.empty()) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Provider)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RuleCached(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    // Both rule benchmarks build a resolver in each iteration, so the parse is what sets them
    // apart.
    kd::core::RecordFieldResolver resolver(*e.app, e.items, nullptr, false);
    auto expr = kd::search::FilterData{kRule}.BuildExpr(resolver);
    if (!expr) state.SkipWithError(expr.error().Message().c_str());
    benchmark::DoNotOptimize(expr);
  }
}
BENCHMARK(BM_RuleCached)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RuleCold(benchmark::State& state) {
  auto& e = env();
  for (auto _ : state) {
    kd::core::RecordFieldResolver resolver(*e.app, e.items, nullptr, false);
    // Calls the parser directly and passes the groups on, where BM_RuleCached leaves the parsing
    // to FilterData.
    auto groups = kd::fexpr::Parse(kRule);
    if (!groups) state.SkipWithError(groups.error().Message().c_str());
    auto expr = kd::search::BuildGroupsExpr(*groups, resolver, kd::search::kDefaultFilterExprLimit);
    benchmark::DoNotOptimize(expr);
  }
}
BENCHMARK(BM_RuleCold)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The two sides must produce the same page before anything is timed.
  if (HandWritten() != ThroughProvider()) {
    // Both pages are produced a second time for the message. The comparison above also builds the
    // environment, so no benchmark pays for the set-up.
    std::fprintf(stderr, "the provider's page differs from the hand-written one:\n%s\n%s\n",
                 HandWritten().c_str(), ThroughProvider().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  kd::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("list ratio: %.2f\n", reporter.Ratio("BM_Provider", "BM_HandWritten"));
  // Below 1 means the cached parse is faster. A benchmark left out by a command line filter has no
  // median, and its ratio prints as 0.00.
  std::printf("filter cache ratio: %.2f\n", reporter.Ratio("BM_RuleCached", "BM_RuleCold"));
  return 0;
}
