/*
 * Builds one filtered and sorted query from the provider's settings and runs it as a page read
 * and, unless the total is skipped, a count. The setters and Parse only store values; limits,
 * filter texts and sort fields are checked when Exec calls FilteredQuery, which works on a copy of
 * the base query. Exec then derives the page and count queries from that result, so both see the
 * same conditions and joins. The base query must be set before Exec, or it fails with
 * ErrEmptyQuery.
 */
#include "search/provider.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "dbx/rows.h"
#include "tools/routine/routine.h"
#include "tools/types/quote.h"

namespace kd::search {

const Error& ErrEmptyQuery() {
  static const Error error = Error::Sentinel("search query is not set");
  return error;
}

namespace {

// The first value of the parameter, or "" when it is missing.
std::string_view FirstValue(const http::FormValues& query, std::string_view name) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

// The whole text must be one integer: "12a" and a lone "+" fail as invalid. std::from_chars takes
// a minus sign but no plus, so one leading plus is dropped first: "+5" gives 5, while "+-1" keeps
// its plus and fails. Errors quote the text as it was given, sign included.
kd::Result<int64_t> ParseInteger(std::string_view name, std::string_view text) {
  std::string_view digits = text;
  // A "+" sign, but not "+-1".
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) {
    return Failf("{}: integer {} out of range", name, types::QuoteGo(text));
  }
  if (ec != std::errc() || ptr != end) {
    return Failf("{}: invalid integer {}", name, types::QuoteGo(text));
  }
  return value;
}

// Only these spellings count; other case mixes such as "tRUE", and words such as "yes", are errors
// rather than false.
kd::Result<bool> ParseBool(std::string_view name, std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Failf("{}: invalid boolean {}", name, types::QuoteGo(text));
}

// The name that columns of the first FROM table are prefixed with: its alias when it has one,
// kept to the characters of names ("{{posts}}" gives "posts").
std::string FirstTableName(const dbx::SelectQuery& query) {
  const auto info = query.Info();
  if (info.from.empty()) return {};
  // Only the first FROM entry is used, and its last word is the name: "posts p" gives "p", "posts"
  // gives "posts".
  std::string_view table = info.from.front();
  // Trailing space must go first, or the cut after the last blank below would leave an empty name.
  while (!table.empty() && std::isspace(static_cast<unsigned char>(table.back()))) {
    table.remove_suffix(1);
  }
  if (size_t space = table.find_last_of(" \t\n"); space != std::string_view::npos) {
    table.remove_prefix(space + 1);
  }
  return SafeName(table);
}

// Meant for operands that are not negative, as in Exec: an overflow of either sign gives the
// maximum. A huge page number thus becomes an offset past the rows instead of a wrapped, negative
// one.
int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<int64_t>::max();
  return product;
}

}  // namespace

boost::json::object Result::ToJSON() const {
  boost::json::object json;
  json.reserve(5);
  json.emplace("items", items);
  json.emplace("page", page);
  json.emplace("perPage", per_page);
  json.emplace("totalItems", total_items);
  json.emplace("totalPages", total_pages);
  return json;
}

Provider& Provider::Query(dbx::SelectQuery query) {
  query_ = std::move(query);
  return *this;
}
Provider& Provider::CountCol(std::string column) {
  count_col_ = std::move(column);
  return *this;
}
Provider& Provider::Page(int64_t page) {
  page_ = page;
  return *this;
}
Provider& Provider::PerPage(int64_t per_page) {
  per_page_ = per_page;
  return *this;
}
Provider& Provider::SkipTotal(bool skip) {
  skip_total_ = skip;
  return *this;
}
Provider& Provider::Sort(std::vector<SortField> sort) {
  sort_ = std::move(sort);
  return *this;
}
Provider& Provider::AddSort(SortField field) {
  sort_.push_back(std::move(field));
  return *this;
}
Provider& Provider::Filter(std::vector<FilterData> filters) {
  filter_ = std::move(filters);
  return *this;
}
Provider& Provider::AddFilter(FilterData filter) {
  filter_.push_back(std::move(filter));
  return *this;
}
Provider& Provider::MaxFilterExprLimit(int limit) {
  max_filter_exprs_ = limit;
  return *this;
}
Provider& Provider::MaxSortExprLimit(int limit) {
  max_sort_exprs_ = limit;
  return *this;
}

// Page, page size and skipTotal replace the stored values, while sorts and the filter are added to
// those already set, so conditions set in code stay in force. The first bad value ends the parse,
// and settings read before it remain changed.
kd::Result<> Provider::Parse(const http::FormValues& query) {
  if (auto raw = FirstValue(query, kSkipTotalQueryParam); !raw.empty()) {
    auto skip = ParseBool(kSkipTotalQueryParam, raw);
    if (!skip) return Fail(skip.error());
    SkipTotal(*skip);
  }
  if (auto raw = FirstValue(query, kPageQueryParam); !raw.empty()) {
    auto page = ParseInteger(kPageQueryParam, raw);
    if (!page) return Fail(page.error());
    Page(*page);
  }
  if (auto raw = FirstValue(query, kPerPageQueryParam); !raw.empty()) {
    auto per_page = ParseInteger(kPerPageQueryParam, raw);
    if (!per_page) return Fail(per_page.error());
    PerPage(*per_page);
  }
  if (auto raw = FirstValue(query, kSortQueryParam); !raw.empty()) {
    for (SortField& field : ParseSortFromString(raw)) AddSort(std::move(field));
  }
  if (auto raw = FirstValue(query, kFilterQueryParam); !raw.empty()) {
    AddFilter(FilterData{std::string(raw)});
  }
  return {};
}

kd::Result<> Provider::Parse(std::string_view raw_query) {
  return Parse(http::ParseQuery(raw_query).first);
}

kd::Result<dbx::SelectQuery> Provider::FilteredQuery() const {
  if (!query_) return Fail(ErrEmptyQuery());
  // Working on a copy leaves the stored query without these conditions, so a second Exec does not
  // add them twice.
  dbx::SelectQuery query = *query_;

  for (const FilterData& filter : filter_) {
    // The length is checked before the text is parsed, so an overlong filter costs no parsing.
    if (filter.text.size() > kMaxFilterLength) return Fail(ErrFilterLengthLimit());
    auto expr = filter.BuildExprWithLimit(resolver_, max_filter_exprs_);
    if (!expr) return Fail(expr.error());
    query.AndWhere(std::move(*expr));
  }

  // A negative limit is clamped to 0, which rejects any sort; cast directly to size_t it would
  // become a huge number and switch the limit off.
  if (sort_.size() > static_cast<size_t>(std::max(max_sort_exprs_, 0))) {
    return Fail(ErrSortExprLimit());
  }
  const std::string table = FirstTableName(query);
  for (const SortField& field : sort_) {
    if (field.name.size() >= kMaxSortFieldLength) return Fail(ErrSortFieldLengthLimit());
    auto term = field.BuildExpr(resolver_);
    if (!term) return Fail(term.error());
    // An empty term means the field adds nothing to the order, and is skipped without an error.
    if (term->empty()) continue;
    // The row id of the listed table, not of a joined one.
    if (field.name == kRowidSortKey && !table.empty() && term->find('.') == std::string::npos) {
      *term = "[[" + table + "]]." + *term;
    }
    query.AndOrderBy({std::move(*term)});
  }

  // This comes after all filters and sorts are built, because resolving their fields is what tells
  // the resolver which joins the query needs.
  if (auto updated = resolver_.UpdateQuery(query); !updated) return Fail(updated.error());
  return query;
}

kd::Result<Result> Provider::Exec(const ItemsLoader& load_items) const {
  auto filtered = FilteredQuery();
  if (!filtered) return Fail(filtered.error());
  dbx::SelectQuery& query = *filtered;

  Result result;
  // Out-of-range values are corrected, not refused: page 0 or -3 becomes 1, a page size of 0
  // becomes 30 and 5000 becomes 1000. The result reports the corrected values.
  result.page = std::max<int64_t>(page_, 1);
  result.per_page = per_page_ <= 0 ? kDefaultPerPage : std::min(per_page_, kMaxPerPage);

  // Limit and offset go on a copy, since the count query below is made from the same filtered
  // query. Page 3 with 30 per page skips 60 rows.
  dbx::SelectQuery rows_query = query;
  rows_query.Limit(result.per_page).Offset(SaturatingMul(result.per_page, result.page - 1));
  // A named std::function lets both branches of the choice below be lvalues of one type, so the
  // reference binds without copying the caller's loader.
  const ItemsLoader default_loader = RowsAsJSON;
  const ItemsLoader& loader = load_items ? load_items : default_loader;

  if (skip_total_) {
    auto items = loader(rows_query);
    if (!items) return Fail(items.error());
    result.items = std::move(*items);
    // Both totals keep their initial -1 here.
    return result;
  }

  const std::string table = FirstTableName(query);
  dbx::SelectQuery count_query = query;
  // Joins can repeat a row, so distinct values of the count column are counted, qualified by the
  // table name because a joined table may have a column of the same name. Order, limit and offset
  // are reset, as the base query may bring its own and they would distort the single count row.
  count_query.Distinct(false).OrderBy({}).Limit(-1).Offset(0).Select(
      {"COUNT(DISTINCT [[" + (table.empty() ? "" : table + ".") + count_col_ + "]])"});

  // Starts as a failure so that a task which ends without storing its outcome is not taken for a
  // count of 0.
  kd::Result<> counted = Fail("the count query did not run");
  int64_t total = 0;
  routine::WaitGroup wg;
  // The task uses this frame: wait for it however the loader returns.
  struct WaitOnExit {
    routine::WaitGroup& wg;
    ~WaitOnExit() { wg.Wait(); }
  } wait_on_exit{wg};
  // The task writes to these locals by reference. wait_on_exit is declared after them and so
  // destroyed first, which keeps them alive until the task is done, even if the loader throws.
  routine::FireAndForget([&counted, &total, &count_query] { counted = count_query.Row(total); },
                         &wg);
  auto items = loader(rows_query);
  // Needed besides the wait in the destructor, which runs only on leaving the function: counted
  // and total may be read only once the task has finished.
  wg.Wait();

  // When both queries fail, the error of the page read is the one returned.
  if (!items) return Fail(items.error());
  if (!counted) return Fail(counted.error());
  result.items = std::move(*items);
  result.total_items = total;
  // Division rounded up: 61 rows at 30 per page give (61 + 29) / 30 = 3 pages, and 0 rows give 0
  // pages. per_page is at least 1 here, so the divisor is never zero.
  result.total_pages = (total + result.per_page - 1) / result.per_page;
  return result;
}

kd::Result<Result> Provider::ParseAndExec(const http::FormValues& query,
                                          const ItemsLoader& load_items) {
  if (auto parsed = Parse(query); !parsed) return Fail(parsed.error());
  return Exec(load_items);
}

kd::Result<Result> Provider::ParseAndExec(std::string_view raw_query,
                                          const ItemsLoader& load_items) {
  if (auto parsed = Parse(raw_query); !parsed) return Fail(parsed.error());
  return Exec(load_items);
}

// Reads all rows into memory before converting them; in Exec the page limit bounds their number.
// No rows give an empty array, not null.
kd::Result<boost::json::value> RowsAsJSON(dbx::SelectQuery& query) {
  std::vector<dbx::RowValues> rows;
  if (auto read = query.All(rows); !read) return Fail(read.error());
  boost::json::array items;
  items.reserve(rows.size());
  for (const dbx::RowValues& row : rows) {
    boost::json::object item;
    for (size_t i = 0; i < row.values.size(); ++i) {
      // Names and values are matched by position. If two columns share a name, as a join can
      // produce, the later value replaces the earlier one in the object.
      const std::string& column = (*row.columns)[i];
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A blob is a struct around its bytes, so the bytes are taken out; the other value
            // types are assigned to JSON directly.
            if constexpr (std::is_same_v<T, dbx::Blob>) {
              item[column] = v.bytes;
            } else {
              item[column] = v;
            }
          },
          row.values[i]);
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kd::search
