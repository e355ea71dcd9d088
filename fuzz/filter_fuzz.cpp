// The filter language: scanner, parser and the SQL condition built from it.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "dbx/dialect.h"
#include "dbx/expression.h"
#include "search/filter.h"
#include "search/simple_field_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pattern admits field names made of word characters, dots, colons and "@".
  kd::search::SimpleFieldResolver resolver({R"(^[\w\.\:@]+$)"});
  kd::search::FilterData filter{std::string(reinterpret_cast<const char*>(data), size)};
  auto expr = filter.BuildExprWithLimit(resolver, kd::search::kDefaultFilterExprLimit,
                                        {{"name", boost::json::value("value")}});
  // A successful result can still hold a null expression, so both layers are tested before the
  // dereference that builds the SQL.
  if (expr && *expr) {
    kd::dbx::Params params;
    (void)(*expr)->Build(kd::dbx::Dialect::SQLite(), params);
  }
  return 0;
}
