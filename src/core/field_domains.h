// The domain lists of the e-mail and URL fields: either only some domains are allowed or some
// are refused. Domains compare without letter case, port or trailing dot, so "SPAM.com." and
// "spam.com:443" are the listed "spam.com".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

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

}  // namespace kd::core
