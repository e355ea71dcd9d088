// Request bodies of named text and integer values (the sign-in forms), bound from a JSON object
// or from a form, and the answers every such route gives when a body cannot be read or fails
// its rules.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/app/events.h"
#include "tools/router/binding.h"

namespace kd::apis {

class BodyFields : public router::Bindable {
 public:
  // A key that is absent (or null in JSON) leaves its destination as it is.
  BodyFields& Text(std::string key, std::string* dst);
  BodyFields& Int(std::string key, int64_t* dst);
  // A JSON object (in a form: the JSON text of one).
  BodyFields& Object(std::string key, boost::json::object* dst);

  void DescribeFormFields(router::FormFieldList& fields) override;
  // A value of the wrong JSON kind (a number for a text, a fraction for an integer) fails.
  Result<> BindJSON(const boost::json::value& data) override;

 private:
  struct Entry {
    std::string key;
    std::variant<std::string*, int64_t*, boost::json::object*> dst;
  };
  std::vector<Entry> entries_;
};

// Binds the request body into the fields: 400 "An error occurred while loading the submitted
// data." when it cannot be read (or the ApiError the reading failed with).
Result<> ReadBody(core::RequestEvent& e, BodyFields& fields);

// 400 "An error occurred while validating the submitted data." with the field errors of the
// failure (or the failure itself when it is an ApiError); success passes through.
Result<> ValidatedBody(core::RequestEvent& e, Result<> validation);

}  // namespace kd::apis
