// EmailField: an e-mail address column, optionally limited to or barred from some domains.
#pragma once

#include "core/fields/field_domains.h"

namespace kd::core {

class EmailField : public DomainTextField {
 public:
  static constexpr char kType[] = "email";

  std::string Type() const override { return kType; }

 protected:
  Result<> CheckAddress(std::string_view value) const override;
};

}  // namespace kd::core
