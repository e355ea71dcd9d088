#include "apis/record_crud.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>
#include <limits>
#include <thread>

#include "apis/rate_limit.h"
#include "apis/record_crud_common.h"
#include "apis/record_helpers.h"
#include "core/collections/collection.h"
#include "core/fields/field.h"
#include "core/records/record.h"
#include "core/records/record_field_resolver.h"
#include "core/records/record_queries.h"
#include "dbx/select_query.h"
#include "search/filter.h"
#include "search/provider.h"
#include "tools/logger/logger.h"
#include "tools/security/random.h"

namespace kd::apis {

namespace {

constexpr char kListTimingLimiterPrefix[] = "@kd_list_timing_check_";
constexpr int kListTimingMaxRequests = 3;
constexpr int64_t kListTimingIntervalSeconds = 3;
constexpr uint64_t kListTimingMaxDelayMs = 150;

// Identifiers that only superusers may filter or sort by.
constexpr std::string_view kSuperuserOnlyPrefixes[] = {"@collection.", "@request."};

// {"items":[...],"page":..,"perPage":..,"totalItems":..,"totalPages":..}, the items being the
// records' public JSON.
std::string ListText(const search::Result& result, const std::vector<RecordPtr>& records) {
  std::string out = "{\"items\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    records[i]->AppendJSON(out);
  }
  out += fmt::format("],\"page\":{},\"perPage\":{},\"totalItems\":{},\"totalPages\":{}}}",
                     result.page, result.per_page, result.total_items, result.total_pages);
  return out;
}

// Guests who keep searching a protected collection without finding anything are slowed down by a
// random delay, so the timing of empty answers tells little about what the rule hides.
void ThrottleEmptySearches(core::RequestEvent& e, const core::Collection& collection) {
  if (ConsumeLimiter(e.app, kListTimingLimiterPrefix + collection.Id, kListTimingMaxRequests,
                     kListTimingIntervalSeconds, e.RealIP())) {
    return;
  }
  e.app.Logger().Debug("Randomized throttle because of too many failed searches",
                       {{"collectionId", collection.Id}});
  std::this_thread::sleep_for(
      std::chrono::milliseconds(security::RandomBelow(kListTimingMaxDelayMs)));
}

}  // namespace

Result<> RecordsList(core::RequestEvent& e) {
  auto request = StartRecordRequest(e, "list", /*writes=*/false);
  if (!request) return Fail(request.error());
  const auto collection = request->collection;
  const std::shared_ptr<const core::RequestInfo> info = request->info;
  const bool superuser = info->HasSuperuserAuth();
  const auto& rule = collection->ListRule;
  if (!superuser && !rule) return Fail(OnlySuperusersError());

  if (!superuser) {
    for (const char* param : {"filter", "sort"}) {
      const std::string_view value = e.Request->QueryValue(param);
      for (std::string_view prefix : kSuperuserOnlyPrefixes) {
        if (value.find(prefix) != std::string_view::npos) {
          return Fail(e.ForbiddenError("Only superusers can filter by " + std::string(prefix)));
        }
      }
    }
  }

  auto query = e.app.RecordQuery(collection);
  if (!query) return Fail(FirstApiError({query.error(), e.BadRequestError("", query.error())}));
  core::RecordFieldResolver resolver(e.app, collection, info, /*allow_hidden_fields=*/true);
  if (!superuser && !rule->empty()) {
    auto expr = search::FilterData{*rule}.BuildExpr(resolver);
    if (!expr) return Fail(e.BadRequestError("", expr.error()));
    query->AndWhere(*expr);
  }
  // Rules may read hidden fields; the client's own filter and sort may not.
  resolver.SetAllowHiddenFields(superuser);

  search::Provider provider(resolver);
  provider.Query(std::move(*query)).CountCol("id");
  std::vector<RecordPtr> records;
  auto result = provider.ParseAndExec(e.Request->Query(),
                                      [&](dbx::SelectQuery& page) -> Result<boost::json::value> {
                                        auto scanned = core::ScanRecords(page, collection);
                                        if (!scanned) return Fail(scanned.error());
                                        records = std::move(*scanned);
                                        return boost::json::array();
                                      });
  if (!result) return Fail(e.BadRequestError("", result.error()));

  core::RecordsListRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = collection;
  event.records = std::move(records);
  event.result = std::make_shared<search::Result>(std::move(*result));
  return e.app.OnRecordsListRequest().Trigger(
      event, [&](core::RecordsListRequestEvent& ev) -> Result<> {
        if (auto r = EnrichRecords(ev, ev.records); !r) {
          return Fail(FirstApiError(
              {r.error(), ev.InternalServerError("Failed to enrich records", r.error())}));
        }
        if (!superuser && !rule->empty() && ev.records.empty() &&
            !ev.Request->QueryValue("filter").empty()) {
          ThrottleEmptySearches(ev, *collection);
        }
        return ev.JSONText(200, ListText(*ev.result, ev.records));
      });
}

Result<> RecordView(core::RequestEvent& e) {
  auto request = StartRecordRequest(e, "view", /*writes=*/false);
  if (!request) return Fail(request.error());
  const std::string_view id = e.Request->PathValue("id");
  if (id.empty()) return Fail(e.NotFoundError());
  const auto& rule = request->collection->ViewRule;
  if (!request->info->HasSuperuserAuth() && !rule) return Fail(OnlySuperusersError());
  auto record = FindRecordUnderRule(e, *request, id, rule);
  if (!record) return Fail(record.error());

  core::RecordRequestEvent event(e.app);
  InitRecordEvent(event, e, *request, std::move(*record));
  return e.app.OnRecordViewRequest().Trigger(event, [](core::RecordRequestEvent& ev) -> Result<> {
    return RespondWithRecord(ev, ev.record, 200);
  });
}

RecordAction RecordDelete(RecordFinalizer finalizer) {
  return [finalizer = std::move(finalizer)](core::RequestEvent& e) -> Result<> {
    auto request = StartRecordRequest(e, "delete", /*writes=*/true);
    if (!request) return Fail(request.error());
    const std::string_view id = e.Request->PathValue("id");
    if (id.empty()) return Fail(e.NotFoundError());
    const auto& rule = request->collection->DeleteRule;
    if (!request->info->HasSuperuserAuth() && !rule) return Fail(OnlySuperusersError());
    auto record = FindRecordUnderRule(e, *request, id, rule);
    if (!record) return Fail(record.error());

    core::RecordRequestEvent event(e.app);
    InitRecordEvent(event, e, *request, std::move(*record));
    FinalizerRun run(finalizer, "delete optFinalizer error");
    auto triggered =
        e.app.OnRecordDeleteRequest().Trigger(event, [&](core::RecordRequestEvent& ev) -> Result<> {
          if (auto r = ev.app.Delete(ev.record); !r) {
            return Fail(FirstApiError(
                {r.error(), ev.BadRequestError("Failed to delete record. Make sure that the record "
                                               "is not part of a required relation reference.",
                                               r.error())}));
          }
          if (auto r = ev.NoContent(204); !r) return r;
          return run.AfterAnswer(ev, ev.record);
        });
    return run.AfterChain(e, triggered, event.record);
  };
}

Middleware DynamicCollectionBodyLimit(std::string collection_path_param) {
  return DynamicBodyLimit(
      [param = std::move(collection_path_param)](core::RequestEvent& e) -> Result<int64_t> {
        auto collection = e.app.FindCachedCollectionByNameOrId(e.Request->PathValue(param));
        if (!collection) {
          return Fail(router::NewNotFoundError("Missing or invalid collection context.",
                                               collection.error()));
        }
        int64_t limit = kDefaultMaxBodySize;
        if ((*collection)->IsView()) return limit;
        for (const auto& field : (*collection)->Fields.All()) {
          if (const auto* sized = dynamic_cast<const core::MaxBodySizeCalculator*>(field.get())) {
            // Saturates, so that large limits can never add up to a wrapped one.
            if (__builtin_add_overflow(limit, std::max<int64_t>(sized->CalculateMaxBodySize(), 0),
                                       &limit)) {
              return std::numeric_limits<int64_t>::max();
            }
          }
        }
        return limit;
      });
}

}  // namespace kd::apis
