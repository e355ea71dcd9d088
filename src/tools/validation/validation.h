// Validation errors: a code, a message that may hold {{.name}} parameters, and the parameters;
// and maps of them by field name (nested for fields that hold groups of values).
//
// They travel inside kd::Error as payloads, so a failed validation is an ordinary error that the
// HTTP layer recognises with As<Errors>() / As<FieldError>().
#pragma once

#include <boost/json/fwd.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/errors/error.h"

namespace kd::validation {

struct FieldError : ErrorPayload {
  FieldError() = default;
  FieldError(std::string code, std::string message, std::map<std::string, std::string> params = {})
      : code(std::move(code)), message(std::move(message)), params(std::move(params)) {}

  std::string code;
  std::string message;  // may hold {{.name}} placeholders filled from params
  std::map<std::string, std::string> params;

  // The message with its parameters filled in.
  std::string Rendered() const;
  // As a kd::Error whose text is the rendered message.
  kd::Error ToError() const;
  // {"code", "message" (rendered), "params" when there are some}.
  boost::json::object ToJSON() const;
};

// Field name -> its error, or the errors of its own entries.
struct Errors : ErrorPayload {
  using Entry = std::variant<FieldError, std::shared_ptr<const Errors>>;
  std::map<std::string, Entry> entries;

  bool Empty() const { return entries.empty(); }
  // "name: message; other: message." in key order.
  std::string Summary() const;
  kd::Error ToError() const;
  // Keys as they are, each error in FieldError's JSON form.
  boost::json::object ToJSON() const;
};

// The validation error carried by an error, if any.
const FieldError* AsFieldError(const kd::Error& error);

// Collects the results of validating several fields: failures that carry a FieldError (or nested
// Errors) are kept under the field's name; any other failure is returned as it is by Finish.
class Collector {
 public:
  void Add(const std::string& field, const Result<>& result);
  void Add(const std::string& field, FieldError error);
  // The field errors of a nested record at this level, after the ones already here.
  void Merge(const Result<>& result);
  // An error at field -> sub, next to the errors the nested record already has there (those are
  // kept first).
  void AddInside(const std::string& field, const std::string& sub, FieldError error);
  void AddInside(const std::string& field, const std::string& sub, const Result<>& result);
  // Success when nothing failed, the first plain error, or the collected errors.
  Result<> Finish() const;

 private:
  Errors errors_;
  std::optional<kd::Error> plain_;
};

// Two validation results as one: two maps are merged (b's keys added to a's); else a map with
// entries wins over a plain error; else the errors are joined.
Result<> JoinValidationErrors(const Result<>& a, const Result<>& b);

// ---- the standard rules (codes and messages of the platform's rule set)

FieldError Required();                                  // validation_required
FieldError LengthOutOfRange(int64_t min, int64_t max);  // validation_length_out_of_range
FieldError LengthTooLong(int64_t max);                  // validation_length_too_long
FieldError LengthInvalid(int64_t length);               // validation_length_invalid
FieldError MatchInvalid();                              // validation_match_invalid
FieldError NotInInvalid();                              // validation_not_in_invalid
FieldError InInvalid();                                 // validation_in_invalid
FieldError MustBeBlank();                               // validation_empty
FieldError MustBeNil();                                 // validation_nil
FieldError MinGreaterEqual(std::string threshold);  // validation_min_greater_equal_than_required
FieldError MaxLessEqual(std::string threshold);     // validation_max_less_equal_than_required
FieldError NotADomain();                            // validation_is_domain
FieldError DateOutOfRange();                        // validation_date_out_of_range
FieldError ValuesMismatch();                        // validation_values_mismatch
FieldError UnsupportedValueType();                  // validation_unsupported_value_type
FieldError NotAnEmail();                            // validation_is_email

bool IsDomain(std::string_view text);
bool IsEmail(std::string_view text);
// An absolute http(s) URL (or another scheme with a host).
bool IsURL(std::string_view text);
// The domain of an e-mail address or the host of a URL, normalised for comparison: lower-case,
// without a port and without a trailing dot.
std::string NormalizeDomain(std::string_view host);

}  // namespace kd::validation
