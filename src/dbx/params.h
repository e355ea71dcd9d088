// Values bound to statements and the named-parameter map.
#pragma once

#include <map>
#include <string>

#include "tools/types/sql_value.h"

namespace kd::dbx {

using Value = types::SQLValue;
using types::Blob;

// Parameter name -> value. Ordered, so that generated parameter names are deterministic.
using Params = std::map<std::string, Value>;

// The value as the SQL log shows it: strings quoted, blobs as 0x-hex, NULL as <nil>.
std::string ValueLogText(const Value& value);

}  // namespace kd::dbx
