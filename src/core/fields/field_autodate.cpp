/*
 * Keeps a date-time that the save itself stamps. Intercept compares the record's current value
 * with the last known one, taken from an internal entry of the record or else from its original
 * state, and writes the current time only when the two are equal. FindSetter hands out a setter
 * without effect, so a caller's own value arrives only by a raw write, which Intercept then sees
 * as a difference.
 */
#include "core/fields/field_autodate.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/collections/collection.h"
#include "core/collections/collection_lookup.h"
#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "tools/types/datetime.h"

namespace kd::core {

std::string AutodateField::ColumnType(const App& /*app*/) const {
  return "TEXT DEFAULT '' NOT NULL";
}

Result<boost::json::value> AutodateField::PrepareValue(const Record& /*record*/,
                                                       const boost::json::value& raw) const {
  return boost::json::value(types::DateTime::Scan(raw).String());
}

Result<boost::json::value> AutodateField::ScanValue(const Record& record,
                                                    const ColumnValue& column) const {
  return ScanDateTime(record, column);
}

Result<> AutodateField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                      const Record& /*record*/) const {
  return {};
}

Result<> AutodateField::ValidateSettings(const ContextPtr& /*ctx*/, const App& app,
                                         const Collection& collection) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  ValidateSystemFlagsUnchanged(app, collection, errors);
  auto either = [] {
    auto e = validation::Required();
    e.message = "either onCreate or onUpdate must be enabled";
    return e;
  };
  // Turning on either flag would satisfy the rule, so the same error is put on both keys.
  if (!OnUpdate && !OnCreate) {
    errors.Add("onCreate", either());
    errors.Add("onUpdate", either());
  }
  return errors.Finish();
}

void AutodateField::ValidateSystemFlagsUnchanged(const App& app, const Collection& collection,
                                                 validation::Collector& errors) const {
  if (!GetSystem() || collection.IsNew()) return;
  auto stored = FindCachedCollection(app, collection.Id);
  if (!stored) return;  // a collection that is not stored yet has nothing to compare with
  // Matched by id, so a renamed field still finds its stored version. The cast gives null both for
  // an unknown id and for a field of another type, and either ends the comparison.
  auto previous =
      std::dynamic_pointer_cast<const AutodateField>((*stored)->Fields.GetById(GetId()));
  if (!previous) return;
  if (previous->OnCreate != OnCreate) errors.Add("onCreate", validation::ValuesMismatch());
  if (previous->OnUpdate != OnUpdate) errors.Add("onUpdate", validation::ValuesMismatch());
}

void AutodateField::WriteSettings(boost::json::object& out) const {
  out["onCreate"] = OnCreate;
  out["onUpdate"] = OnUpdate;
}

Result<> AutodateField::ReadSettings(const boost::json::object& in) {
  if (auto r = ReadSettingBool(in, "onCreate", OnCreate); !r) return r;
  return ReadSettingBool(in, "onUpdate", OnUpdate);
}

SetterFunc AutodateField::FindSetter(std::string_view key) const {
  if (key != GetName()) return nullptr;
  // The setter must not be null, since null would mean that the key is not this field's.
  return [](Record& /*record*/, const boost::json::value& /*raw*/) {};
}

Result<> AutodateField::Intercept(const ContextPtr& /*ctx*/, const App& /*app*/, Record& record,
                                  std::string_view action_name,
                                  const std::function<Result<>()>& action) const {
  // Each flag counts only for its own action: with OnUpdate alone, createExecute runs straight
  // through and leaves the internal entry as it is.
  const bool stamp = (OnCreate && action_name == interceptor::kCreateExecute) ||
                     (OnUpdate && action_name == interceptor::kUpdateExecute);
  if (!stamp) return action();

  const std::string last_key = LastValueKey();
  // The internal entry wins over the stored state: after a failed save that was retried, the
  // field still holds the time stamped by the failed attempt, which is not a caller's value.
  types::DateTime last = types::DateTime::Scan(record.GetRaw(last_key));
  if (last.IsZero()) last = types::DateTime::Scan(record.OriginalRaw(GetName()));
  // With a last value of 10:00, a field still at 10:00 is stamped, while one raw-written to 09:00
  // is kept. When no value exists anywhere, both sides are zero and the field is stamped too.
  if (types::DateTime::Scan(record.GetRaw(GetName())) == last) {
    boost::json::value now(types::NowDateTime().String());
    record.SetRaw(GetName(), now);
    // Set before the action runs, so that after a failure the entry equals the field and a retry
    // stamps a fresh time.
    record.SetRaw(last_key, std::move(now));
  }

  // On failure the entry is not brought up to date, so a caller's own value still differs from it
  // and survives a retry.
  if (auto r = action(); !r) return r;
  // Also takes in a value the caller set, so the next update of this record finds both equal and
  // stamps again.
  record.SetRaw(last_key, record.GetRaw(GetName()));
  return {};
}

}  // namespace kd::core
