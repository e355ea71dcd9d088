// UrlField: a URL column, optionally limited to or barred from some hosts.
#pragma once

#include <string>
#include <vector>

#include "core/field.h"
#include "core/field_domains.h"

namespace kd::core {

// The setters store what they are given without checks; conflicting or malformed domain lists are
// reported only by ValidateSettings.
class UrlField : public Field {
 public:
  // Also this type's key in the field registry, so changing one means changing the other.
  static constexpr char kType[] = "url";

  const std::vector<std::string>& GetExceptDomains() const { return domains_.except_domains; }
  // Replaces the whole list and leaves the only-list as it is, so switching from one list to the
  // other means clearing the first.
  void SetExceptDomains(std::vector<std::string> domains) {
    domains_.except_domains = std::move(domains);
  }
  const std::vector<std::string>& GetOnlyDomains() const { return domains_.only_domains; }
  void SetOnlyDomains(std::vector<std::string> domains) {
    domains_.only_domains = std::move(domains);
  }
  bool GetRequired() const { return required_; }
  void SetRequired(bool required) { required_ = required; }

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  // Expects text in the record, the form that PrepareValue produces.
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

 private:
  // Holds both lists and the rules for comparing, checking, writing and reading them.
  DomainLists domains_;
  // While false, empty text passes validation without being checked as a URL.
  bool required_ = false;
};

}  // namespace kd::core
