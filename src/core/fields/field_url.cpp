#include "core/fields/field_url.h"

#include <boost/url/parse.hpp>

#include "tools/validation/validation.h"

namespace kd::core {

Result<> UrlField::CheckAddress(std::string_view value) const {
  auto parsed = boost::urls::parse_uri(value);
  if (!validation::IsURL(value) || !parsed) {
    return Fail(validation::FieldError{"validation_invalid_url", "Must be a valid url"}.ToError());
  }
  // The decoded host: "sp%61m.com" is the host "spam.com" to every client.
  if (!domains_.Allows(parsed->host())) {
    return Fail(
        validation::FieldError{"validation_url_domain_not_allowed", "Url domain is not allowed"}
            .ToError());
  }
  return {};
}

}  // namespace kd::core
