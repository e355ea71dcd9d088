/*
 * Binds named members of a request body to variables of the caller, with the same list of fields
 * serving JSON and form bodies. A handler registers keys and destinations, then hands the list to
 * ReadBody; BindJSON fills the destinations from a parsed value, DescribeFormFields registers them
 * with the form reader. The destinations are plain pointers that must stay valid until the body
 * has been read.
 */
#include "apis/request_body.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "apis/record_helpers.h"

namespace kd::apis {

namespace json = boost::json;

BodyFields& BodyFields::Text(std::string key, std::string* dst) {
  entries_.push_back({std::move(key), dst});
  return *this;
}

BodyFields& BodyFields::Int(std::string key, int64_t* dst) {
  entries_.push_back({std::move(key), dst});
  return *this;
}

BodyFields& BodyFields::Object(std::string key, json::object* dst) {
  entries_.push_back({std::move(key), dst});
  return *this;
}

void BodyFields::DescribeFormFields(router::FormFieldList& fields) {
  for (auto& entry : entries_) {
    if (auto** object = std::get_if<json::object*>(&entry.dst)) {
      // An object field arrives as text in a form. The parser holds the destination pointer
      // itself, not the entry, and leaves the object untouched when the text is no JSON object.
      fields.AddParser(entry.key, [dst = *object](std::string_view text) -> Result<> {
        boost::system::error_code ec;
        json::value parsed = json::parse(text, ec);
        if (ec || !parsed.is_object()) return Fail("a JSON object is expected");
        *dst = std::move(parsed.as_object());
        return {};
      });
      continue;
    }
    std::visit(
        [&](auto* dst) {
          // Object destinations were handled above; the test only spares the compiler an Add for
          // them.
          if constexpr (!std::is_same_v<decltype(dst), json::object*>) fields.Add(entry.key, dst);
        },
        entry.dst);
  }
}

namespace {

// Accepts whole numbers however they are written: 3 and 3.0 give 3, while 3.5 and unsigned values
// above the int64 maximum fail.
Result<int64_t> IntegerOf(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double d = value.get_double();
    // The bound sits just under 2^63, about 9.22e18, from where the cast would be undefined. NaN
    // already fails the first test.
    if (std::trunc(d) == d && std::abs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return Fail("not an integer");
}

}  // namespace

Result<> BodyFields::BindJSON(const json::value& data) {
  if (data.is_null()) return {};
  if (!data.is_object()) return Fail("the submitted data must be a JSON object");
  for (auto& entry : entries_) {
    const json::value* value = data.as_object().if_contains(entry.key);
    // An absent or null member keeps what the destination held, so callers can preset defaults.
    // Entries are written one by one: a failure leaves the earlier ones changed.
    if (!value || value->is_null()) continue;
    if (auto** text = std::get_if<std::string*>(&entry.dst)) {
      if (!value->is_string()) return Failf("{}: a text is expected", entry.key);
      **text = value->get_string();
    } else if (auto** object = std::get_if<json::object*>(&entry.dst)) {
      if (!value->is_object()) return Failf("{}: an object is expected", entry.key);
      **object = value->get_object();
    } else {
      auto number = IntegerOf(*value);
      if (!number) return Failf("{}: an integer is expected", entry.key);
      *std::get<int64_t*>(entry.dst) = *number;
    }
  }
  return {};
}

Result<> ReadBody(core::RequestEvent& e, BodyFields& fields) {
  if (auto r = e.BindBody(fields); !r) {
    return Fail(FirstApiError(
        {r.error(), e.BadRequestError("An error occurred while loading the submitted data.",
                                      r.error())}));
  }
  return {};
}

// Success passes straight through; a failure that carries its own ApiError keeps it.
Result<> ValidatedBody(core::RequestEvent& e, Result<> validation) {
  if (validation) return {};
  return Fail(FirstApiError(
      {validation.error(), e.BadRequestError("An error occurred while validating the submitted data.",
                                             validation.error())}));
}

}  // namespace kd::apis
