// Binding of decoded form values (url-encoded fields, text parts of a multipart body) into the
// JSON map a handler reads, or into a structure that describes its fields.
//
// A form can carry JSON under the "@jsonPayload" key (clients send the JSON parts of a multipart
// request that way); every such value is decoded and applied after the plain fields, so it wins
// over them.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tools/errors/error.h"
#include "tools/http/request.h"

namespace kd::router {

// The form key whose values are JSON documents applied over the bound fields.
inline constexpr std::string_view kJSONPayloadKey = "@jsonPayload";

// How deep the arrays and objects of one "@jsonPayload" value may nest; deeper documents are
// refused rather than parsed (their size is already bounded by the body limit of the form).
inline constexpr std::size_t kMaxJSONPayloadDepth = 32;

// The JSON value a form text stands for: "true" and "false" are booleans; a text of digits, "-"
// and "." that starts with a digit or "-" and that is exactly the shortest fixed notation of its
// double is a number (an integer when integral within +-2^53, so it prints as "5"); anything else,
// "007", "1.50", "-0" and "1e3" included, stays the text it is.
boost::json::value InferValue(std::string_view text);

// Stores every key of data but "@jsonPayload" into dst: one value as its inferred value, several
// as an array of inferred values. Then each "@jsonPayload" value, in order, is decoded and its
// keys are written over dst; a JSON null does nothing. The first value that is not valid JSON, or
// that is neither an object nor null, fails (the values before it stay applied).
Result<> UnmarshalRequestData(const http::FormValues& data, boost::json::object& dst);

class Bindable;

// Parses the first value of a field's key into the field (a type that parses itself).
using FormParser = std::function<Result<>(std::string_view text)>;

// Where a field is bound: a value of one of these types, a parser or a nested structure.
using FormTarget =
    std::variant<bool*, std::int64_t*, int*, std::uint64_t*, double*, std::string*,
                 std::vector<std::string>*, std::vector<std::int64_t>*, std::optional<bool>*,
                 std::optional<std::int64_t>*, std::optional<int>*, std::optional<std::uint64_t>*,
                 std::optional<double>*, std::optional<std::string>*,
                 std::optional<std::vector<std::string>>*,
                 std::optional<std::vector<std::int64_t>>*, FormParser, Bindable*>;

namespace binding_internal {
// Whether T* is exactly one of the value alternatives of FormTarget (no pointer conversions).
template <class T, class Target>
inline constexpr bool kIsValueTarget = false;
template <class T, class... Alternatives>
inline constexpr bool kIsValueTarget<T, std::variant<Alternatives...>> =
    !std::is_same_v<T, Bindable> && (std::is_same_v<T*, Alternatives> || ...);
}  // namespace binding_internal

// The fields of a structure that form values are bound into, in the order they are bound. The
// pointers must outlive the list (it is filled and used within one binding).
class FormFieldList {
 public:
  struct Field {
    std::string name;
    FormTarget target;
  };

  // A field of one of the value types of FormTarget: scalars take the first value, lists take
  // all of them, an optional is engaged when its key is present.
  template <class T>
  requires binding_internal::kIsValueTarget<T, FormTarget>
  void Add(std::string name, T* member) {
    fields_.push_back({std::move(name), FormTarget(std::in_place_type<T*>, member)});
  }

  void AddParser(std::string name, FormParser parse) {
    fields_.push_back(
        {std::move(name), FormTarget(std::in_place_type<FormParser>, std::move(parse))});
  }

  // A nested structure: its keys are "name.<its field>".
  void AddNested(std::string name, Bindable* nested) {
    fields_.push_back({std::move(name), FormTarget(std::in_place_type<Bindable*>, nested)});
  }

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// A structure that request data can be bound into.
class Bindable {
 public:
  virtual ~Bindable() = default;
  // The fields bound from form values (the key is the field's form name).
  virtual void DescribeFormFields(FormFieldList& fields) = 0;
  // Sets the fields present in a JSON object (a JSON body or an "@jsonPayload" value); fields the
  // object does not carry keep their values.
  virtual Result<> BindJSON(const boost::json::value& data) = 0;
};

// Binds data into the described fields of dst, in their order; the key of a field is its name,
// or "prefix.name" under a prefix. A missing key leaves the field as it is. Text is converted
// by the field's type:
//   bool: "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False";
//   integers: 64-bit (int: its own range), an optional sign (not for unsigned), the base
//     prefixes "0x", "0o", "0b" or a leading "0" for octal ("010" is 8), "_" between digits;
//   double: decimal or "0x" hexadecimal notation, an optional sign, "inf", "infinity", "nan";
//   the empty text is false or 0; strings are kept as they are.
// A value that does not convert fails with the field's key; the field keeps its value. Nested
// structures are bound under their key as prefix. Last, each "@jsonPayload" value (under that
// plain key whatever the prefix) is decoded and passed to dst.BindJSON in order; the first
// failure is returned.
Result<> UnmarshalRequestData(const http::FormValues& data, Bindable& dst,
                              std::string_view prefix = "");

// The conversions of the fields, for callers that bind text the same way.
Result<bool> ParseFormBool(std::string_view text);
Result<std::int64_t> ParseFormInt(std::string_view text);
Result<std::uint64_t> ParseFormUint(std::string_view text);
Result<double> ParseFormFloat(std::string_view text);

}  // namespace kd::router
