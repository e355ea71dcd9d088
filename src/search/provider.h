// Provider: runs a list query with the filters, sorts and page of a request and returns the list
// envelope {"items", "page", "perPage", "totalItems", "totalPages"}.
//
// The total is counted by a second query that runs on another thread while the page is read (each
// takes its own connection of the handle); skipTotal leaves it out. Limits: kMaxPerPage items per
// page, kMaxFilterLength bytes per filter, max_filter_exprs comparisons per filter and
// max_sort_exprs sort fields (defaults kDefaultFilterExprLimit and kDefaultSortExprLimit), sort
// field names shorter than kMaxSortFieldLength.
//
// A provider is for one request and one thread; the field resolver must outlive it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/select_query.h"
#include "search/field_resolver.h"
#include "search/filter.h"
#include "search/sort.h"
#include "tools/errors/error.h"
#include "tools/http/request.h"

namespace kd::search {

inline constexpr int64_t kDefaultPerPage = 30;
inline constexpr int64_t kMaxPerPage = 1000;

// The URL query parameters that Parse reads.
inline constexpr std::string_view kPageQueryParam = "page";
inline constexpr std::string_view kPerPageQueryParam = "perPage";
inline constexpr std::string_view kSortQueryParam = "sort";
inline constexpr std::string_view kFilterQueryParam = "filter";
inline constexpr std::string_view kSkipTotalQueryParam = "skipTotal";

// "search query is not set"
const Error& ErrEmptyQuery();

// The list envelope. (In this namespace the error-carrying template is spelled kd::Result.)
struct Result {
  boost::json::value items = boost::json::array();
  int64_t page = 1;
  int64_t per_page = kDefaultPerPage;
  int64_t total_items = -1;  // -1 when the total was skipped
  int64_t total_pages = -1;

  // The keys in the order "items", "page", "perPage", "totalItems", "totalPages".
  boost::json::object ToJSON() const;
};

class Provider {
 public:
  // Reads the rows of the page query (the filters, sorts, limit and offset applied) and gives
  // them as the JSON "items". The loader keeps typed rows of its own if it needs them.
  using ItemsLoader = std::function<kd::Result<boost::json::value>(dbx::SelectQuery& query)>;

  explicit Provider(FieldResolver& resolver) : resolver_(resolver) {}

  Provider& Query(dbx::SelectQuery query);
  // The column counted (DISTINCT) for the total; "id" unless set.
  Provider& CountCol(std::string column);
  Provider& Page(int64_t page);
  Provider& PerPage(int64_t per_page);
  Provider& SkipTotal(bool skip);
  Provider& Sort(std::vector<SortField> sort);
  Provider& AddSort(SortField field);
  Provider& Filter(std::vector<FilterData> filters);
  Provider& AddFilter(FilterData filter);
  Provider& MaxFilterExprLimit(int limit);
  Provider& MaxSortExprLimit(int limit);

  int64_t page() const { return page_; }
  int64_t per_page() const { return per_page_; }
  bool skip_total() const { return skip_total_; }
  const std::vector<SortField>& sort() const { return sort_; }
  const std::vector<FilterData>& filter() const { return filter_; }

  // Takes "page", "perPage", "sort", "filter" and "skipTotal" from a URL query (the first value of
  // each; empty ones are ignored). A number or boolean that does not parse is an error.
  kd::Result<> Parse(const http::FormValues& query);
  // The same for the raw query text ("page=2&sort=-created"); pairs that do not decode are skipped.
  kd::Result<> Parse(std::string_view raw_query);

  // Runs the list query; load_items reads the page (on this thread, while the total is counted on
  // a task of the shared pool); null reads it with RowsAsJSON.
  kd::Result<Result> Exec(const ItemsLoader& load_items) const;

  kd::Result<Result> ParseAndExec(const http::FormValues& query, const ItemsLoader& load_items);
  kd::Result<Result> ParseAndExec(std::string_view raw_query, const ItemsLoader& load_items);

 private:
  // The base query with the filters and sorts applied and the resolver's joins added.
  kd::Result<dbx::SelectQuery> FilteredQuery() const;

  FieldResolver& resolver_;
  std::optional<dbx::SelectQuery> query_;
  std::string count_col_ = "id";
  std::vector<SortField> sort_;
  std::vector<FilterData> filter_;
  int64_t page_ = 1;
  int64_t per_page_ = kDefaultPerPage;
  bool skip_total_ = false;
  int max_filter_exprs_ = kDefaultFilterExprLimit;
  int max_sort_exprs_ = kDefaultSortExprLimit;
};

// A loader that gives every row as a JSON object of its columns (NULL as null, numbers as
// numbers, text and bytes as strings), for lists of plain tables.
kd::Result<boost::json::value> RowsAsJSON(dbx::SelectQuery& query);

}  // namespace kd::search
