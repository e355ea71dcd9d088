// RelationField: the ids of records of one other collection. A single relation (maxSelect 0 or 1)
// keeps one id as text, a multiple one a list of ids.
//
// The checks that need the related collection (its existence, its type, the stored ids) go
// through the collections cache and are kept apart from the checks that need only the value and
// the settings.
#pragma once

#include <string>
#include <vector>

#include "core/fields/field.h"

namespace kd::core {

class RelationField : public Field, public MultiValuer, public DriverValuer, public SetterFinder {
 public:
  static constexpr char kType[] = "relation";

  std::string CollectionId;  // id (not name) of the related collection
  bool CascadeDelete = false;
  int64_t MinSelect = 0;
  int64_t MaxSelect = 0;  // 0 or 1: a single id
  bool Required = false;

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  // The ids of the input, unique and without empty ones; single: the last id or "".
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  bool IsMultiple() const override { return MaxSelect > 1; }
  // Single: the last id or ""; multiple: a JSON array of the ids.
  Result<boost::json::value> DriverValue(const Record& record) const override;
  // "<name>" sets, "<name>+" appends, "+<name>" prepends, "<name>-" removes ids.
  SetterFunc FindSetter(std::string_view key) const override;

  // The checks of a value that need only the ids and the settings (required, minSelect,
  // maxSelect).
  Result<> ValidateIds(const std::vector<std::string>& ids) const;

 private:
  // The related collection exists and holds every id (reads the cache and the related table).
  Result<> ValidateRelatedRecords(const ContextPtr& ctx, const App& app,
                                  const std::vector<std::string>& ids) const;
  // collectionId names an existing collection by id, unchanged since the field was saved, and
  // relates to a view only from a view (reads the cache). Errors go under "collectionId".
  Result<> ValidateRelatedCollection(const App& app, const Collection& collection) const;
};

}  // namespace kd::core
