/*
 * Turns raw input into the ids a relation keeps, checks them and shapes them for the database.
 * Values from PrepareValue, the setters and DriverValue all pass through Normalized, so MaxSelect
 * decides the shape: a string up to 1, an array above it. ValidateValue runs the count checks
 * first and queries the related table only for a non-empty list that passed them. The settings
 * checks compare the field with its stored version and with the related collection, both found
 * through the collections cache.
 */
#include "core/fields/field_relation.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <cmath>
#include <limits>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/collections/collection_lookup.h"
#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "dbx/builder.h"
#include "dbx/rows.h"
#include "dbx/select_query.h"
#include "tools/list/list.h"

namespace kd::core {
namespace {

// The value a relation keeps: single, the last id or ""; multiple, the list. Modifiers may have
// produced repeats; the first occurrence wins.
boost::json::value Normalized(const std::vector<std::string>& ids, bool multiple) {
  // Repeats are dropped before the last id is taken. The ids a, b, a become a, b, so a single
  // relation keeps b, although a was given last.
  auto unique = list::ToUniqueStringSlice(ids);
  if (!multiple) return unique.empty() ? boost::json::value("") : boost::json::value(unique.back());
  return boost::json::value_from(unique);
}

validation::FieldError NotEnoughValues(int64_t min) {
  return {"validation_not_enough_values",
          "Select at least {{.minSelect}}",
          {{"minSelect", std::to_string(min)}}};
}

validation::FieldError TooManyValues(int64_t max) {
  return {"validation_too_many_values",
          "Select no more than {{.maxSelect}}",
          {{"maxSelect", std::to_string(max)}}};
}

}  // namespace

std::string RelationField::ColumnType(const App&) const {
  // The defaults match the empty values Normalized returns, "" and []. Raising MaxSelect from 1 to
  // 2 changes the column type, so IsMultiple, the column and the stored values have to agree.
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

Result<boost::json::value> RelationField::PrepareValue(const Record&,
                                                       const boost::json::value& raw) const {
  return Normalized(ToUniqueTextList(raw), IsMultiple());
}

Result<boost::json::value> RelationField::DriverValue(const Record& record) const {
  // The raw value is normalized again rather than taken as it is, so the result fits the column
  // even if the record holds another form, such as a list in a single relation.
  return Normalized(record.VisitRaw(GetName(), ToUniqueTextList), IsMultiple());
}

SetterFunc RelationField::FindSetter(std::string_view key) const {
  const std::string& name = GetName();
  // Both values are copied into the setter, which therefore does not depend on the field's
  // lifetime but keeps the multiplicity the field had when the setter was made.
  const bool multiple = IsMultiple();
  // Each setter combines the current ids with the given ones.
  auto setter = [name, multiple](auto combine) -> SetterFunc {
    return [name, multiple, combine](Record& record, const boost::json::value& raw) {
      record.SetRaw(
          name, Normalized(combine(ToUniqueTextList(record.GetRaw(name)), ToUniqueTextList(raw)),
                           multiple));
    };
  };
  using Ids = std::vector<std::string>;
  if (key == name) return setter([](Ids, Ids given) { return given; });
  if (KeyIs(key, name, "+")) {
    // In a single relation an append replaces: a plus the given b makes a, b, and the last one, b,
    // is kept.
    return setter([](Ids ids, Ids given) {
      ids.insert(ids.end(), given.begin(), given.end());
      return ids;
    });
  }
  if (KeyIs(key, "+", name)) {
    // The given ids go first, and the first occurrence wins, so prepending b to a, b moves it to
    // the front: b, a, b becomes b, a. In a single relation the current id stays last and is kept;
    // the given one is used only if there was none.
    return setter([](Ids ids, Ids given) {
      given.insert(given.end(), ids.begin(), ids.end());
      return given;
    });
  }
  if (KeyIs(key, name, "-")) {
    // Given ids that the record does not hold are ignored. Removing the id of a single relation
    // leaves "".
    return setter([](Ids ids, Ids given) {
      std::erase_if(ids, [&given](const std::string& id) {
        return std::find(given.begin(), given.end(), id) != given.end();
      });
      return ids;
    });
  }
  // A key that is neither the name nor one of its three modifier forms has no setter here, so
  // callers must handle an empty function.
  return nullptr;
}

Result<> RelationField::ValidateIds(const std::vector<std::string>& ids) const {
  // An empty list is judged by Required alone. An optional relation with MinSelect 2 accepts no
  // ids but refuses one.
  if (ids.empty()) {
    if (Required) return Fail(validation::Required().ToError());
    return {};
  }
  const auto count = static_cast<int64_t>(ids.size());
  if (MinSelect > 0 && count < MinSelect) return Fail(NotEnoughValues(MinSelect).ToError());
  // 0 means a single id, so the limit used in the check and in the message is 1.
  const int64_t max = MaxSelect <= 0 ? 1 : MaxSelect;
  if (count > max) return Fail(TooManyValues(max).ToError());
  return {};
}

Result<> RelationField::ValidateValue(const ContextPtr& ctx, const App& app,
                                      const Record& record) const {
  auto ids = record.VisitRaw(GetName(), ToUniqueTextList);
  // The early return also covers success with an empty list, which needs no lookup. This lets an
  // optional, unset relation pass even when its related collection cannot be found.
  if (auto r = ValidateIds(ids); !r || ids.empty()) return r;
  return ValidateRelatedRecords(ctx, app, ids);
}

Result<> RelationField::ValidateRelatedRecords(const ContextPtr& ctx, const App& app,
                                               const std::vector<std::string>& ids) const {
  auto related = FindCachedCollection(app, CollectionId);
  if (!related || !*related) {
    return Fail(validation::FieldError{"validation_missing_rel_collection",
                                       "Relation connection is missing or cannot be accessed"}
                    .ToError());
  }
  std::vector<dbx::Arg> args(ids.begin(), ids.end());
  int64_t found = 0;
  // Comparing the count with the number of ids works only because the ids are unique. With a given
  // twice, the query would count one row against two ids and the check would fail.
  auto query = app.DB()->Select({"count(*)"}).From({(*related)->Name}).Where(dbx::In("id", args));
  if (ctx) query.WithContext(ctx);
  auto counted = query.Row(found);
  // A failed query gives the same validation error as a missing record, so the database error
  // itself is not passed on.
  if (!counted || found != static_cast<int64_t>(ids.size())) {
    return Fail(validation::FieldError{"validation_missing_rel_records",
                                       "Failed to find all relation records with the provided ids"}
                    .ToError());
  }
  return {};
}

Result<> RelationField::ValidateSettings(const ContextPtr&, const App& app,
                                         const Collection& collection) const {
  // Errors are collected rather than returned one by one, so a single call can report a bad name,
  // collection and limit together.
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  if (CollectionId.empty()) {
    errors.Add("collectionId", validation::Required());
  } else {
    errors.Add("collectionId", ValidateRelatedCollection(app, collection));
  }
  if (MinSelect < 0) errors.Add("minSelect", validation::MinGreaterEqual("0"));
  // A minimum needs an explicit maximum: MinSelect 1 with MaxSelect 0 is reported as a missing
  // maxSelect, while MinSelect 3 with MaxSelect 2 is reported as a maximum that must be at least
  // 3. With MinSelect 0, the second branch also refuses a negative MaxSelect.
  if (MinSelect > 0 && MaxSelect == 0) {
    errors.Add("maxSelect", validation::Required());
  } else if (MaxSelect < MinSelect) {
    errors.Add("maxSelect", validation::MinGreaterEqual(std::to_string(MinSelect)));
  }
  return errors.Finish();
}

Result<> RelationField::ValidateRelatedCollection(const App& app,
                                                  const Collection& collection) const {
  // A collection that the cache does not know yet is new, and so is every field of it.
  if (!collection.Id.empty()) {
    auto stored = FindCachedCollection(app, collection.Id);
    // No rows just means the collection is not stored yet, so there is no earlier setting to
    // compare. Other lookup errors must stop the check, or a changed reference could pass
    // unnoticed.
    if (!stored && !stored.error().Is(dbx::ErrNoRows())) return Fail(stored.error());
    // The lookup also matches names: only the same id is the stored version.
    if (stored && *stored && (*stored)->Id == collection.Id) {
      // The stored field is matched by id, so renaming the field does not get around the check.
      // The cast gives null when the stored field is of another type, and then there is no old
      // reference to protect.
      auto old = std::dynamic_pointer_cast<const RelationField>((*stored)->Fields.GetById(GetId()));
      if (old && old->CollectionId != CollectionId) {
        return Fail(validation::FieldError{"validation_field_relation_change",
                                           "The relation collection cannot be changed."}
                        .ToError());
      }
    }
  }
  // The lookup also accepts a name; only the id itself is a valid reference.
  auto related = FindCachedCollection(app, CollectionId);
  if (!related || !*related || (*related)->Id != CollectionId) {
    return Fail(validation::FieldError{"validation_field_relation_missing_collection",
                                       "The relation collection doesn't exist."}
                    .ToError());
  }
  if (collection.Type != "view" && (*related)->Type == "view") {
    return Fail(validation::FieldError{
        "validation_relation_field_non_view_base_collection",
        "Only view collections are allowed to have relations to other views."}
                    .ToError());
  }
  return {};
}

void RelationField::WriteSettings(boost::json::object& out) const {
  out["collectionId"] = CollectionId;
  out["cascadeDelete"] = CascadeDelete;
  out["minSelect"] = MinSelect;
  out["maxSelect"] = MaxSelect;
  out["required"] = Required;
}

Result<> RelationField::ReadSettings(const boost::json::object& in) {
  // All five readers run before the loop starts, because the braced list is evaluated first. A
  // failure therefore does not stop the later settings from being assigned; the loop returns the
  // first error in list order.
  for (auto r :
       {ReadSettingText(in, "collectionId", CollectionId),
        ReadSettingBool(in, "cascadeDelete", CascadeDelete),
        ReadSettingInt(in, "minSelect", MinSelect), ReadSettingInt(in, "maxSelect", MaxSelect),
        ReadSettingBool(in, "required", Required)}) {
    if (!r) return r;
  }
  return {};
}

}  // namespace kd::core
