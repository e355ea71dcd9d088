// Relation expansion: the related records along dotted paths ("author.org", "comments_via_post")
// loaded into the records' expand data.
//
// Every path segment is one fetch for all records together: the ids of every record are collected,
// fetched at once and handed back to each record in its own order. A fetched record is one object
// shared by every parent that refers to it.
#include <re2/re2.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <cctype>
#include <unordered_map>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field_relation.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/builder.h"
#include "dbx/select_query.h"
#include "tools/logger/logger.h"
#include "tools/types/quote.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// Segments of one path beyond this many are not expanded.
constexpr int kMaxExpandDepth = 6;
// Back-related records read per parent record.
constexpr int kMaxBackRelatedPerRecord = 1000;

// "<collection>_via_<field>", and the older "<collection>(<field>)".
const RE2& BackRelationPattern() {
  static const RE2 kPattern(R"(^(\w+)_via_(\w+)$)");
  return kPattern;
}
const RE2& OldBackRelationPattern() {
  static const RE2 kPattern(R"(^(\w+)\((\w+)\)$)");
  return kPattern;
}

// Blanks removed, dots trimmed, empty paths, duplicates and paths that another one continues
// ("author" beside "author.org") dropped; the first occurrence keeps its place.
std::vector<std::string> NormalizeExpands(const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned;
  cleaned.reserve(paths.size());
  for (const auto& path : paths) {
    std::string p;
    p.reserve(path.size());
    for (char c : path) {
      if (!std::isspace(static_cast<unsigned char>(c))) p += c;
    }
    const size_t first = p.find_first_not_of('.');
    if (first == std::string::npos) continue;
    const size_t last = p.find_last_not_of('.');
    cleaned.push_back(p.substr(first, last - first + 1));
  }
  std::vector<std::string> result;
  for (const auto& path : cleaned) {
    const bool continued = std::any_of(cleaned.begin(), cleaned.end(), [&path](const auto& other) {
      return other.size() > path.size() && other.starts_with(path) && other[path.size()] == '.';
    });
    if (continued) continue;
    if (std::find(result.begin(), result.end(), path) != result.end()) continue;
    result.push_back(path);
  }
  return result;
}

// What one path segment follows: a relation field of the current collection, or a relation field
// of another collection that points back at it.
struct SegmentRelation {
  std::string key;  // under which the ids sit on the parents and the expand entry goes
  std::shared_ptr<const Collection> related;
  bool single = false;
};

class Expander {
 public:
  Expander(const App& app, const ExpandFetchFunc& fetch) : app_(app), fetch_(fetch) {}

  Result<> Expand(const std::vector<RecordPtr>& records, std::string_view path, int level) {
    if (path.empty() || records.empty() || level > kMaxExpandDepth) return {};
    const size_t dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    const std::string_view rest = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    const auto& collection = records.front()->Collection();
    if (!collection) return Fail(ErrUnknownCollection());

    auto relation = Relation(*collection, segment, records);
    if (!relation) return Fail(relation.error());

    std::vector<std::string> ids;
    for (const auto& record : records) {
      for (auto& id : record->GetStringSlice(relation->key)) ids.push_back(std::move(id));
    }
    std::vector<RecordPtr> fetched;
    if (!ids.empty()) {
      auto loaded =
          fetch_ ? fetch_(relation->related, ids) : app_.FindRecordsByIds(relation->related, ids);
      if (!loaded) return Fail(loaded.error());
      fetched = std::move(*loaded);
    }
    if (!rest.empty()) {
      if (auto r = Expand(fetched, rest, level + 1); !r) return r;
    }

    std::unordered_map<std::string_view, const RecordPtr*> by_id;
    by_id.reserve(fetched.size());
    for (const auto& record : fetched) by_id.emplace(record->Id, &record);

    for (const auto& record : records) {
      ExpandMap expand = record->Expand();
      std::vector<RecordPtr> valid;
      for (const auto& id : record->GetStringSlice(relation->key)) {
        if (auto it = by_id.find(id); it != by_id.end()) valid.push_back(*it->second);
      }
      if (!valid.empty()) {
        // What an earlier path expanded below the same records is kept.
        for (const auto& old : ExpandedRecords(expand, relation->key)) {
          for (const auto& fresh : valid) {
            if (old && fresh->Id == old->Id) fresh->MergeExpand(old->Expand());
          }
        }
        if (relation->single) {
          expand.insert_or_assign(relation->key, valid.front());
        } else {
          expand.insert_or_assign(relation->key, std::move(valid));
        }
      }
      record->SetExpand(std::move(expand));
    }
    return {};
  }

 private:
  static std::vector<RecordPtr> ExpandedRecords(const ExpandMap& expand, const std::string& key) {
    auto it = expand.find(key);
    if (it == expand.end()) return {};
    if (const auto* one = std::get_if<RecordPtr>(&it->second)) return {*one};
    if (const auto* many = std::get_if<std::vector<RecordPtr>>(&it->second)) return *many;
    return {};
  }

  Result<SegmentRelation> Relation(const Collection& collection, std::string_view segment,
                                   const std::vector<RecordPtr>& records) {
    std::string back_collection, back_field;
    const bool old_form = segment.find('(') != std::string_view::npos;
    const bool back =
        RE2::FullMatch(segment, old_form ? OldBackRelationPattern() : BackRelationPattern(),
                       &back_collection, &back_field);
    if (back) {
      if (old_form) {
        logger::PrintStd(fmt::format(
            "{} expand format is deprecated and will be removed in the future. Consider replacing "
            "it with {}_via_{}.\n",
            segment, back_collection, back_field));
      }
      return BackRelation(collection, segment, back_collection, back_field, records);
    }

    auto field = std::dynamic_pointer_cast<RelationField>(collection.Fields.GetByName(segment));
    if (!field) {
      return Failf("couldn't find relation field {} in collection {}", types::QuoteGo(segment),
                   types::QuoteGo(collection.Name));
    }
    auto related = app_.FindCachedCollectionByNameOrId(field->CollectionId);
    if (!related) {
      return Failf("couldn't find related collection {}", types::QuoteGo(field->CollectionId));
    }
    return SegmentRelation{std::string(segment), std::move(*related), !field->IsMultiple()};
  }

  // Sets the ids of the back-related records on every record under the segment name; one
  // statement serves every record.
  Result<SegmentRelation> BackRelation(const Collection& collection, std::string_view segment,
                                       const std::string& back_collection_name,
                                       const std::string& field_name,
                                       const std::vector<RecordPtr>& records) {
    auto back_collection = app_.FindCachedCollectionByNameOrId(back_collection_name);
    if (!back_collection) {
      return Failf("couldn't find back-related collection {}",
                   types::QuoteGo(back_collection_name));
    }
    auto field =
        std::dynamic_pointer_cast<RelationField>((*back_collection)->Fields.GetByName(field_name));
    if (!field || field->CollectionId != collection.Id) {
      return Failf("couldn't find back-relation field {} in collection {}",
                   types::QuoteGo(field_name), types::QuoteGo((*back_collection)->Name));
    }

    auto q = app_.RecordQuery(*back_collection);
    if (!q) return Fail(q.error());
    q->Select({"id"});
    if (field->IsMultiple()) {
      q->AndWhere(dbx::Exists(dbx::NewExp(
          fmt::format("SELECT 1 FROM json_each(CASE WHEN json_valid([[{0}]]) THEN [[{0}]] ELSE "
                      "json_array([[{0}]]) END) je WHERE je.value = {{:id}}",
                      field_name))));
    } else {
      q->AndWhere(dbx::NewExp(fmt::format("[[{}]] = {{:id}}", field_name)));
    }
    q->Limit(kMaxBackRelatedPerRecord);
    // Built once: every run below rebinds the id and reuses the connection's prepared statement.
    dbx::Query query = q->Build();
    for (const auto& record : records) {
      std::vector<std::string> ids;
      auto r = query.Bind(dbx::Params{{"id", dbx::Value{record->Id}}}).Column(ids);
      if (!r) return Fail(r.error());
      if (!ids.empty()) {
        json::array list;
        list.reserve(ids.size());
        for (auto& id : ids) list.emplace_back(std::move(id));
        record->Set(segment, json::value(std::move(list)));
      }
    }

    const bool unique =
        FindSingleColumnUniqueIndex((*back_collection)->Indexes, field_name).has_value();
    return SegmentRelation{std::string(segment), std::move(*back_collection), unique};
  }

  const App& app_;
  const ExpandFetchFunc& fetch_;
};

}  // namespace

std::map<std::string, Error> App::ExpandRecords(const std::vector<RecordPtr>& records,
                                                const std::vector<std::string>& expands,
                                                const ExpandFetchFunc& fetch) const {
  std::map<std::string, Error> failed;
  Expander expander(*this, fetch);
  for (const auto& path : NormalizeExpands(expands)) {
    if (auto r = expander.Expand(records, path, 1); !r) failed.insert_or_assign(path, r.error());
  }
  return failed;
}

std::map<std::string, Error> App::ExpandRecord(const RecordPtr& record,
                                               const std::vector<std::string>& expands,
                                               const ExpandFetchFunc& fetch) const {
  return ExpandRecords({record}, expands, fetch);
}

}  // namespace kd::core
