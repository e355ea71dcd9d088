// UrlField: a URL column, optionally limited to or barred from some hosts.
#pragma once

#include "core/fields/field_domains.h"

namespace kd::core {

class UrlField : public DomainTextField {
 public:
  static constexpr char kType[] = "url";

  std::string Type() const override { return kType; }

 protected:
  Result<> CheckAddress(std::string_view value) const override;
};

}  // namespace kd::core
