// TextField: a text column, optionally the collection's primary key, with length and pattern
// rules and values generated from a pattern when left empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/fields/field.h"
#include "tools/validation/validation.h"

namespace re2 {
class RE2;
}

namespace kd::core {

class TextField : public Field, public SetterFinder, public RecordInterceptor {
 public:
  static constexpr char kType[] = "text";
  // Lengths above this cannot round-trip through JSON numbers of other clients.
  static constexpr int64_t kMaxSafeInt = 9007199254740991;
  // The maximum length when max is 0.
  static constexpr int64_t kDefaultMaxLength = 5000;
  // Ids held to this pattern are lower-case, so a case-insensitive clash is an exact one, which
  // the table's own key refuses: the lookup for an existing id is skipped.
  static constexpr char kLowercaseIdPattern[] = "^[a-z0-9]+$";
  // The number of values generated when checking an autogenerate pattern.
  static constexpr int kAutogenerateTrials = 10;

  int64_t GetMin() const { return min_; }
  void SetMin(int64_t min) { min_ = min; }
  int64_t GetMax() const { return max_; }
  void SetMax(int64_t max) { max_ = max; }
  const std::string& GetPattern() const { return pattern_; }
  void SetPattern(std::string pattern);
  const std::string& GetAutogeneratePattern() const { return autogenerate_pattern_; }
  void SetAutogeneratePattern(std::string pattern) { autogenerate_pattern_ = std::move(pattern); }
  bool GetRequired() const { return required_; }
  void SetRequired(bool required) { required_ = required; }
  bool GetPrimaryKey() const { return primary_key_; }
  void SetPrimaryKey(bool primary_key) { primary_key_ = primary_key; }

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<boost::json::value> ScanValue(const Record& record,
                                       const ColumnValue& column) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  // The rules on the value alone (required, length in characters, pattern), without the
  // primary key checks.
  Result<> ValidatePlainValue(const std::string& value) const;

  // "<name>" stores the text form; "<name>:autogenerate" appends a generated value to it.
  SetterFunc FindSetter(std::string_view key) const override;

  // On "validate" and "create", fills an empty value of a new record from the autogenerate
  // pattern.
  Result<> Intercept(const ContextPtr& ctx, const App& app, Record& record,
                     std::string_view action_name,
                     const std::function<Result<>()>& action) const override;

 private:
  Result<> ValidatePrimaryKeyValue(const ContextPtr& ctx, const App& app, const Record& record,
                                   const std::string& value) const;
  std::optional<validation::FieldError> CheckAutogeneratePattern() const;

  int64_t min_ = 0;
  int64_t max_ = 0;
  std::string pattern_;
  std::shared_ptr<const re2::RE2> pattern_re_;  // null when the pattern is empty or invalid
  std::string autogenerate_pattern_;
  bool required_ = false;
  bool primary_key_ = false;
};

}  // namespace kd::core
