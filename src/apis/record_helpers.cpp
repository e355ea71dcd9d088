/*
 * Turns request bodies into record values and readies records for the caller. The enriching
 * functions meet in EnrichRecordsFor, which puts the hooks of the records around DefaultEnrich;
 * that first settles what may be seen, then expands relations through ViewRuleFetch, whose related
 * records pass the same hooks and visibility step. In the other direction, RecordDataFromRequest
 * resolves modifiers, adds uploads and drops hidden fields. Access rules reach a query through
 * RuleFilter, used here for visibility, expansion and HasAuthManageAccess.
 */
#include "apis/record_helpers.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <functional>
#include <set>

#include "core/collections/collection.h"
#include "core/fields/field_rules.h"
#include "core/records/record.h"
#include "core/records/record_field_resolver.h"
#include "core/records/record_queries.h"
#include "dbx/builder.h"
#include "dbx/expression.h"
#include "dbx/select_query.h"
#include "search/filter.h"
#include "tools/http/multipart.h"
#include "tools/logger/logger.h"
#include "tools/router/api_error.h"
#include "tools/strings/strings.h"
#include "tools/types/quote.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace json = boost::json;
using core::RequestInfo;

namespace {

constexpr char kExpandQueryParam[] = "expand";
constexpr char kExpandContext[] = "expand";

// Runs the enrich hooks of records[i...] one into the next, and final after the last.
Result<> TriggerEnrichHooks(const core::App& app, const std::shared_ptr<const RequestInfo>& info,
                            const std::vector<RecordPtr>& records,
                            const std::function<Result<>()>& final, size_t i = 0) {
  if (i >= records.size()) return final();
  if (app.OnRecordEnrich().Length() == 0) {
    // Nobody listens: no chain to build for each record.
    return final();
  }
  // The next record is handled inside this one's chain: for records A and B the order is A's
  // hooks, B's hooks, final, and then back out through B and A. A hook that does not go on
  // therefore stops the later records and final.
  core::RecordEnrichEvent event{{}, app, records[i], info};
  return app.OnRecordEnrich().Trigger(event, [&](core::RecordEnrichEvent&) -> Result<> {
    return TriggerEnrichHooks(app, info, records, final, i + 1);
  });
}

// Which records the request may see more of: every field for superusers; the e-mail of its own
// auth record and of the records it manages.
Result<> ResolveRecordsVisibility(const core::App& app, const std::vector<RecordPtr>& records,
                                  const std::shared_ptr<const RequestInfo>& info) {
  if (records.empty()) return {};
  if (info && info->HasSuperuserAuth()) {
    for (const auto& record : records) {
      if (const auto& collection = record->Collection())
        record->Unhide(collection->Fields.FieldNames());
      record->IgnoreEmailVisibility(true);
    }
    return {};
  }
  // The first record's collection stands for the whole list, so callers must pass records of one
  // collection.
  const auto& collection = records.front()->Collection();
  if (!collection || !collection->IsAuth()) return {};

  std::vector<RecordPtr> others;
  others.reserve(records.size());
  // An id identifies a record only within its collection, so both are compared.
  const bool same_collection = info && info->Auth && info->Auth->Collection() &&
                               info->Auth->Collection()->Id == collection->Id;
  for (const auto& record : records) {
    if (same_collection && record->Id == info->Auth->Id) {
      record->IgnoreEmailVisibility(true);
    } else {
      others.push_back(record);
    }
  }
  const auto& manage_rule = collection->Auth.ManageRule;
  // An empty manage rule grants nothing, unlike an empty view rule, which adds no filter in
  // ViewRuleFetch.
  if (others.empty() || !manage_rule || manage_rule->empty()) return {};

  auto query = app.RecordQuery(collection);
  if (!query) return Fail(query.error());
  std::vector<dbx::Arg> ids;
  ids.reserve(others.size());
  for (const auto& record : others) ids.emplace_back(std::in_place_type<dbx::Value>, record->Id);
  const std::string id_column = collection->Name + ".id";
  // One query settles all the others: given ids a, b and c, it returns just those that pass the
  // manage rule, say b, and then only b has its e-mail setting overridden below.
  query->Select({"[[" + id_column + "]]"}).AndWhere(dbx::In(id_column, ids));
  if (auto r = RuleFilter(app, collection, info, *manage_rule)(*query); !r) return r;
  std::vector<std::string> managed;
  if (auto r = query->Column(managed); !r) return Fail(r.error());
  const std::set<std::string, std::less<>> managed_ids(managed.begin(), managed.end());
  for (const auto& record : others) {
    if (managed_ids.contains(record->Id)) record->IgnoreEmailVisibility(true);
  }
  return {};
}

// The related records of an expanded path segment, as the request may view them.
core::ExpandFetchFunc ViewRuleFetch(const core::App& app,
                                    const std::shared_ptr<const RequestInfo>& info) {
  // Holds its own copies of app and info, as it is called after this function has returned. info
  // is read unchecked and must not be null.
  return [app, info](const std::shared_ptr<const core::Collection>& collection,
                     const std::vector<std::string>& ids) -> Result<std::vector<RecordPtr>> {
    std::vector<core::RecordQueryFilter> filters;
    // Three cases for a caller who is no superuser: an unset rule refuses the expansion, an empty
    // one adds no filter, and a written one leaves out the records that fail it.
    if (!info->HasSuperuserAuth()) {
      if (!collection->ViewRule) {
        return Failf("only superusers can view collection {} records",
                     types::QuoteGo(collection->Name));
      }
      if (!collection->ViewRule->empty()) {
        filters.push_back(RuleFilter(app, collection, info, *collection->ViewRule));
      }
    }
    auto records = app.FindRecordsByIds(collection, ids, filters);
    if (!records) return Fail(records.error());
    auto enriched = TriggerEnrichHooks(app, info, *records, [&]() -> Result<> {
      return ResolveRecordsVisibility(app, *records, info);
    });
    // A failure here is only logged, so the expansion still yields the records found.
    if (!enriched) {
      app.Logger().Warn("Failed to apply autoResolveRecordsFlags for the expanded records",
                        {{"error", enriched.error()}});
    }
    return records;
  };
}

Result<> DefaultEnrich(const core::App& app, const std::vector<RecordPtr>& records,
                       const std::shared_ptr<const RequestInfo>& info,
                       const std::vector<std::string>& expands) {
  if (auto r = ResolveRecordsVisibility(app, records, info); !r) return r;
  if (expands.empty()) return {};
  // info is shared, so the context is changed on a clone that only the fetch function uses.
  auto expand_info = std::make_shared<RequestInfo>(info->Clone());
  expand_info->Context = kExpandContext;
  auto failed = app.ExpandRecords(records, expands, ViewRuleFetch(app, expand_info));
  if (failed.empty()) return {};
  std::vector<Error> errors;
  errors.reserve(failed.size());
  for (const auto& [path, error] : failed) {
    errors.push_back(error.Wrap("failed to expand " + types::QuoteGo(path)));
  }
  return Fail(Error::Join(std::move(errors)).Wrap("failed to expand records"));
}

// The values under the upload keys of the file fields ("name", "+name", "name+").
Result<> AddUploadedFiles(core::RequestEvent& e, const core::Collection& collection,
                          std::string_view key_prefix, core::ValueMap& data) {
  // With prefix "item" and field "doc" the keys looked up are "item.doc", "item.+doc" and
  // "item.doc+"; data gets them without the prefix.
  const std::string prefix = key_prefix.empty() ? "" : std::string(key_prefix) + ".";
  for (const auto& field : collection.Fields.All()) {
    const auto* valuer = dynamic_cast<const core::UploadValuer*>(field.get());
    if (!valuer) continue;
    const std::string& name = field->GetName();
    for (const std::string& key : {name, "+" + name, name + "+"}) {
      auto files = e.FindUploadedFiles(prefix + key);
      if (!files) {
        // No upload under a key is normal and leaves its value in data alone.
        if (files.error().Is(router::ErrMissingFile())) continue;
        return Fail(files.error());
      }
      json::array values;
      // A plain key keeps the names the body lists beside the new uploads.
      if (key == name) {
        // If the body lists "a.txt" under "doc" and one file is uploaded there, the value becomes
        // "a.txt" followed by the upload. Without this step insert_or_assign below would drop
        // "a.txt".
        if (auto it = data.find(key); it != data.end()) {
          for (const auto& kept : core::ToUniqueTextList(it->second)) values.emplace_back(kept);
        }
      }
      for (const auto& file : *files) values.push_back(valuer->UploadValue(file, e.Uploads()));
      data.insert_or_assign(key, std::move(values));
    }
  }
  return {};
}

}  // namespace

namespace {

// The expands of the "expand" query parameter after the default ones.
std::vector<std::string> RequestedExpands(core::RequestEvent& e,
                                          const std::vector<std::string>& default_expands) {
  std::vector<std::string> expands = default_expands;
  if (const std::string_view param = e.Request->QueryValue(kExpandQueryParam); !param.empty()) {
    // Runs while from <= size so that a closing comma still yields its empty last part: "a,b"
    // gives "a" and "b", while "a," gives "a" and "". Parts are not trimmed.
    for (size_t from = 0; from <= param.size();) {
      const size_t comma = std::min(param.find(',', from), param.size());
      expands.emplace_back(param.substr(from, comma - from));
      from = comma + 1;
    }
  }
  return expands;
}

}  // namespace

Result<> EnrichRecordsFor(const core::App& app, const std::vector<RecordPtr>& records,
                          const std::shared_ptr<const RequestInfo>& info,
                          const std::vector<std::string>& expands,
                          std::string_view failure_message) {
  // DefaultEnrich runs inside the hook chains, so a hook can act on the records both before and
  // after it. Its failure is turned into success here, which keeps it out of the hooks' results.
  return TriggerEnrichHooks(app, info, records, [&]() -> Result<> {
    if (auto r = DefaultEnrich(app, records, info, expands); !r) {
      app.Logger().Warn(failure_message, {{"error", r.error()}});
    }
    return {};
  });
}

Result<> EnrichRecords(core::RequestEvent& e, const std::vector<RecordPtr>& records,
                       const std::vector<std::string>& default_expands) {
  if (records.empty()) return {};
  auto info = e.RequestInfo();
  if (!info) return Fail(info.error());
  return EnrichRecordsFor(e.app, records, *info, RequestedExpands(e, default_expands),
                          "failed to apply default enriching");
}

Result<> EnrichRecordAs(core::RequestEvent& e, const RecordPtr& record,
                        std::shared_ptr<const core::RequestInfo> info,
                        std::string_view failure_message) {
  // Only the expands come from e; visibility and view rules go by the info given.
  return EnrichRecordsFor(e.app, {record}, info, RequestedExpands(e, {}), failure_message);
}

Result<> EnrichRecord(core::RequestEvent& e, const RecordPtr& record,
                      const std::vector<std::string>& default_expands) {
  return EnrichRecords(e, {record}, default_expands);
}

Error FirstApiError(std::initializer_list<Error> errors) {
  for (const Error& error : errors) {
    // Returns the error as it stands, with its wrapping, not the ApiError found inside.
    if (error.As<router::ApiError>()) return error;
  }
  return router::NewInternalServerError("", Error::Join(std::vector<Error>(errors)));
}

Error FieldOrRawError(core::RequestEvent& e, std::string_view message, const Error& error) {
  if (error.As<validation::Errors>() != nullptr) return e.BadRequestError(message, error);
  return e.BadRequestError(fmt::format("{} Raw error: \n{}", message, error.Message()), error);
}

Result<json::object> RecordDataFromRequest(core::RequestEvent& e, const core::Record& record,
                                           std::string_view key_prefix) {
  auto info = e.RequestInfo();
  if (!info) return Fail(info.error());
  const auto& collection = record.Collection();
  core::ValueMap body;
  // A copy, so that applying modifiers leaves the body in the shared request information as it
  // was.
  for (const auto& member : (*info)->Body) body.emplace(member.key(), member.value());
  core::ValueMap data = record.ReplaceModifiers(body);

  // Matches a prefix, since the header goes on with a boundary parameter.
  if (strings::HasPrefixFoldASCII(e.Request->header.Get("Content-Type"), "multipart/form-data")) {
    if (auto r = AddUploadedFiles(e, *collection, key_prefix, data); !r) return Fail(r.error());
    // A second pass, because uploads may have added modifier keys of their own, such as "docs+".
    data = record.ReplaceModifiers(data);
  }

  // Hidden fields go last, once modifiers are resolved, since the erasing goes by plain field
  // names and would pass over a key like "secret+".
  if (!(*info)->HasSuperuserAuth()) {
    for (const auto& field : collection->Fields.All()) {
      if (!field->GetHidden()) continue;
      if (collection->IsAuth() && field->GetName() == "password") continue;
      data.erase(field->GetName());
    }
  }
  json::object out;
  out.reserve(data.size());
  for (auto& [key, value] : data) out.emplace(key, std::move(value));
  return out;
}

core::RecordQueryFilter RuleFilter(const core::App& app,
                                   std::shared_ptr<const core::Collection> collection,
                                   std::shared_ptr<const RequestInfo> info, std::string rule) {
  // Owns copies of all it needs, so the filter can be kept and run later; each run builds its own
  // resolver.
  return [app, collection = std::move(collection), info = std::move(info),
          rule = std::move(rule)](dbx::SelectQuery& query) -> Result<> {
    core::RecordFieldResolver resolver(app, collection, info, /*allow_hidden_fields=*/true);
    auto expr = search::FilterData{rule}.BuildExpr(resolver);
    if (!expr) return Fail(expr.error());
    query.AndWhere(*expr);
    // Has to come after BuildExpr: the resolver learns which joins the rule needs while the rule's
    // fields are being resolved.
    return resolver.UpdateQuery(query);
  };
}

bool HasAuthManageAccess(const core::App& app,
                         const std::shared_ptr<const core::Collection>& collection,
                         const std::shared_ptr<const RequestInfo>& info, dbx::SelectQuery& query) {
  if (!collection->IsAuth() || !info || !info->Auth) return false;
  const auto& rule = collection->Auth.ManageRule;
  if (!rule || rule->empty()) return false;
  // A rule that cannot be built counts as not passed, so the request goes on without manage
  // access.
  if (auto r = RuleFilter(app, collection, info, *rule)(query); !r) {
    app.Logger().Error("Manage rule build expression error",
                       {{"error", r.error()}, {"collectionId", collection->Id}});
    return false;
  }
  // Starts at 0, so a missing row, a failed read and a selected 0 all come out as false.
  int64_t found = 0;
  auto read = query.Limit(1).Row(found);
  return read && found > 0;
}

}  // namespace kd::apis
