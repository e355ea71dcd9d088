// Request bodies as the binders read them: a JSON document bound into the fields of a sign-in
// form, and the same bytes as the "@jsonPayload" value of a multipart form (after a plain text
// value, so that the payload is applied over it), and as a form text whose value is inferred.
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/request_body.h"
#include "tools/router/binding.h"
#include "tools/types/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = kd::types::ParseJSON(text)) {
    std::string identity;
    int64_t duration = 0;
    kd::apis::BodyFields fields;
    fields.Text("identity", &identity).Int("duration", &duration);
    (void)fields.BindJSON(*value);
  }
  kd::http::FormValues form{{"title", {"plain", std::string(text)}},
                            {std::string(kd::router::kJSONPayloadKey), {std::string(text)}}};
  boost::json::object bound;
  (void)kd::router::UnmarshalRequestData(form, bound);
  (void)kd::router::InferValue(text);
  return 0;
}
