/*
 * Checks the form of an address first and its domain second, each with its own error.
 */
#include "core/fields/field_email.h"

#include "tools/validation/validation.h"

namespace kd::core {

Result<> EmailField::CheckAddress(std::string_view value) const {
  if (!validation::IsEmail(value)) return Fail(validation::NotAnEmail().ToError());
  // Adding 1 steps past the last '@', so Allows gets only the domain.
  if (!domains_.Allows(value.substr(value.rfind('@') + 1))) {
    return Fail(
        validation::FieldError{"validation_email_domain_not_allowed", "Email domain is not allowed"}
            .ToError());
  }
  return {};
}

}  // namespace kd::core
