// The domain lists of the e-mail and URL fields: either only some domains are allowed or some
// are refused. Domains compare without letter case, port or trailing dot, so "SPAM.com." and
// "spam.com:443" are the listed "spam.com".
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields/field.h"
#include "tools/errors/error.h"
#include "tools/validation/validation.h"

namespace kd::core {

struct DomainLists {
  std::vector<std::string> except_domains;
  std::vector<std::string> only_domains;

  // Whether a value of that domain (or host) is allowed by the lists.
  bool Allows(std::string_view domain) const;

  // "exceptDomains" and "onlyDomains": at most one of them set, each element a valid domain.
  void Validate(validation::Collector& errors) const;

  // The settings keys "exceptDomains" and "onlyDomains".
  void WriteSettings(boost::json::object& out) const;
  Result<> ReadSettings(const boost::json::object& in);
};

// The common part of the e-mail and URL fields: a text column whose non-empty values must be
// well-formed addresses of an allowed domain.
class DomainTextField : public Field {
 public:
  const std::vector<std::string>& GetExceptDomains() const { return domains_.except_domains; }
  void SetExceptDomains(std::vector<std::string> domains) {
    domains_.except_domains = std::move(domains);
  }
  const std::vector<std::string>& GetOnlyDomains() const { return domains_.only_domains; }
  void SetOnlyDomains(std::vector<std::string> domains) {
    domains_.only_domains = std::move(domains);
  }
  bool GetRequired() const { return required_; }
  void SetRequired(bool required) { required_ = required; }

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

 protected:
  // Checks a non-empty value: its form, then its domain against the lists.
  virtual Result<> CheckAddress(std::string_view value) const = 0;

  DomainLists domains_;

 private:
  bool required_ = false;
};

}  // namespace kd::core
