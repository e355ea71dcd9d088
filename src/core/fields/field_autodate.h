// autodate: a date-time the system stamps when a record is created and/or updated. Writes
// through the record's setter are ignored; only raw writes and the save itself change it.
#pragma once

#include <string>

#include "core/fields/field.h"
#include "tools/validation/validation.h"

namespace kd::core {

class AutodateField : public Field, public SetterFinder, public RecordInterceptor {
 public:
  static constexpr char kType[] = "autodate";
  // Prefix of the record's internal entry that remembers the last stamped value per field.
  static constexpr char kLastValuePrefix[] = "@kdInternal_last_autodate_";

  bool OnCreate = false;
  bool OnUpdate = false;

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  // Read leniently as a date-time, as for the date field.
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<boost::json::value> ScanValue(const Record& record,
                                       const ColumnValue& column) const override;
  // Always passes: the value is the system's, not the caller's.
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  // "<name>" is accepted and does nothing.
  SetterFunc FindSetter(std::string_view key) const override;

  // On createExecute (with OnCreate) and updateExecute (with OnUpdate) stamps the current time
  // unless the caller set a value of their own in this save; every action is continued.
  Result<> Intercept(const ContextPtr& ctx, const App& app, Record& record,
                     std::string_view action_name,
                     const std::function<Result<>()>& action) const override;

 private:
  std::string LastValueKey() const { return kLastValuePrefix + GetName(); }
  // A system field must keep onCreate/onUpdate of the stored version of its collection. Needs
  // the stored collection; not checked yet (see the .cpp).
  void ValidateSystemFlagsUnchanged(const App& app, const Collection& collection,
                                    validation::Collector& errors) const;
};

}  // namespace kd::core
