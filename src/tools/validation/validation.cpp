/*
 * Builds validation errors, gathers them by field and checks the format of domains, e-mail
 * addresses and URLs. A rule function returns a FieldError, which ToError wraps as the payload of
 * a kd::Error; Collector unpacks such payloads from results, files them under field names and
 * returns them from Finish as one Errors payload. Failures without a usable payload travel
 * separately and take precedence in Finish. Nested maps are shared as pointers to const, so
 * changing one means replacing it with a copy.
 */
#include "tools/validation/validation.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "tools/strings/strings.h"

namespace kd::validation {

// Fills the parameters one by one in key order. A placeholder without a matching parameter stays
// in the text.
std::string FieldError::Rendered() const {
  std::string out = message;
  for (const auto& [name, value] : params) {
    std::string placeholder = "{{." + name + "}}";
    for (size_t pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + value.size())) {
      // The next search starts after the inserted value, so a value containing its own placeholder
      // is not expanded again and the loop ends.
      out.replace(pos, placeholder.size(), value);
    }
  }
  return out;
}

// The payload is a copy, so the error does not depend on the lifetime of this object; its text is
// rendered once, here.
kd::Error FieldError::ToError() const {
  return kd::Error::WithPayload(Rendered(), std::make_shared<FieldError>(*this));
}

boost::json::object FieldError::ToJSON() const {
  boost::json::object out;
  out["code"] = code;
  out["message"] = Rendered();
  if (!params.empty()) {
    boost::json::object values;
    for (const auto& [name, value] : params) values[name] = value;
    out["params"] = std::move(values);
  }
  return out;
}

boost::json::object Errors::ToJSON() const {
  boost::json::object out;
  for (const auto& [name, entry] : entries) {
    if (const auto* nested = std::get_if<std::shared_ptr<const Errors>>(&entry)) {
      // A null nested pointer is written as {}.
      out[name] = *nested ? (*nested)->ToJSON() : boost::json::object();
    } else {
      out[name] = std::get<FieldError>(entry).ToJSON();
    }
  }
  return out;
}

// Nested maps are summarised recursively in parentheses, with their own full stop: a field a with
// "cannot be blank" and a group b whose c "must be blank" give "a: cannot be blank; b: (c: must be
// blank.)."
std::string Errors::Summary() const {
  std::string out;
  for (const auto& [name, entry] : entries) {
    if (!out.empty()) out += "; ";
    out += name + ": ";
    if (const auto* e = std::get_if<FieldError>(&entry)) {
      out += e->Rendered();
    } else {
      out += "(" + std::get<std::shared_ptr<const Errors>>(entry)->Summary() + ")";
    }
  }
  // Some messages, such as that of ValuesMismatch, already end in a full stop, which is not
  // doubled.
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

kd::Error Errors::ToError() const {
  return kd::Error::WithPayload(Summary(), std::make_shared<Errors>(*this));
}

const FieldError* AsFieldError(const kd::Error& error) { return error.As<FieldError>(); }

// Sorts a failure by its payload. emplace does nothing when the key exists, so the first error of
// a field is kept, and likewise only the first plain error.
void Collector::Add(const std::string& field, const Result<>& result) {
  if (result) return;
  if (const auto* nested = result.error().As<Errors>()) {
    errors_.entries.emplace(field, std::make_shared<const Errors>(*nested));
  } else if (const auto* e = result.error().As<FieldError>()) {
    errors_.entries.emplace(field, *e);
  } else if (!plain_) {
    plain_ = result.error();
  }
}

void Collector::Add(const std::string& field, FieldError error) {
  errors_.entries.emplace(field, std::move(error));
}

// Lifts the entries of a nested map to this level, keeping errors already filed under the same
// names. A lone FieldError has no field name to go under, so it is held as a plain error here,
// unlike in Add.
void Collector::Merge(const Result<>& result) {
  if (result) return;
  const auto* nested = result.error().As<Errors>();
  if (nested == nullptr) {
    if (!plain_) plain_ = result.error();
    return;
  }
  for (const auto& [key, entry] : nested->entries) errors_.entries.emplace(key, entry);
}

// With no entry for the field, a new nested map is created to hold sub.
void Collector::AddInside(const std::string& field, const std::string& sub, FieldError error) {
  auto it = errors_.entries.find(field);
  if (it == errors_.entries.end()) {
    Errors inner;
    inner.entries.emplace(sub, std::move(error));
    errors_.entries.emplace(field, std::make_shared<const Errors>(std::move(inner)));
    return;
  }
  auto* nested = std::get_if<std::shared_ptr<const Errors>>(&it->second);
  // The field already has an error of its own as a whole; that one stays and the inner error is
  // dropped.
  if (nested == nullptr) return;
  // The stored map is const and may be shared with errors that Finish has already returned, so it
  // is copied, extended and swapped in. An existing error for sub is kept.
  Errors inner = **nested;
  inner.entries.emplace(sub, std::move(error));
  it->second = std::make_shared<const Errors>(std::move(inner));
}

// Only a FieldError can be placed under sub; other failures, a map of errors included, are held as
// the plain error.
void Collector::AddInside(const std::string& field, const std::string& sub,
                          const Result<>& result) {
  if (result) return;
  if (const auto* e = result.error().As<FieldError>()) {
    AddInside(field, sub, *e);
  } else if (!plain_) {
    plain_ = result.error();
  }
}

Result<> Collector::Finish() const {
  // A plain error hides the collected field errors. Nothing is cleared, so Finish can be called
  // again after more results are added.
  if (plain_) return Fail(*plain_);
  if (!errors_.Empty()) return Fail(errors_.ToError());
  return {};
}

// The pointers are null for a success and for a failure that does not carry a map, so a lone
// FieldError counts as a plain error here.
Result<> JoinValidationErrors(const Result<>& a, const Result<>& b) {
  const Errors* map_a = a ? nullptr : a.error().As<Errors>();
  const Errors* map_b = b ? nullptr : b.error().As<Errors>();
  if (map_a != nullptr && map_b != nullptr) {
    Errors merged = *map_a;
    // On a shared key b replaces a, the opposite of Collector, where the first error stays.
    for (const auto& [key, entry] : map_b->entries) merged.entries.insert_or_assign(key, entry);
    if (!merged.Empty()) return Fail(merged.ToError());
  }
  if (map_a != nullptr && !map_a->Empty()) return a;
  if (map_b != nullptr && !map_b->Empty()) return b;
  if (!a && !b) return Fail(Error::Join({a.error(), b.error()}));
  // At most one of the two has failed by now: a failed a is returned, otherwise b, which is either
  // the failure or a success.
  return a ? b : a;
}

FieldError Required() { return {"validation_required", "cannot be blank"}; }
// The parameter keys must match the names in the message, without the dot, or Rendered leaves the
// placeholder in. LengthOutOfRange(3, 72) renders as "the length must be between 3 and 72".
FieldError LengthOutOfRange(int64_t min, int64_t max) {
  return {"validation_length_out_of_range",
          "the length must be between {{.min}} and {{.max}}",
          {{"min", std::to_string(min)}, {"max", std::to_string(max)}}};
}
FieldError LengthInvalid(int64_t length) {
  return {"validation_length_invalid", "the length must be exactly {{.length}}",
          {{"length", std::to_string(length)}}};
}
FieldError MatchInvalid() { return {"validation_match_invalid", "must be in a valid format"}; }
FieldError LengthTooLong(int64_t max) {
  return {"validation_length_too_long", "the length must be no more than {{.max}}",
          {{"max", std::to_string(max)}}};
}
FieldError NotInInvalid() { return {"validation_not_in_invalid", "must not be in list"}; }
FieldError InInvalid() { return {"validation_in_invalid", "must be a valid value"}; }
FieldError MustBeBlank() { return {"validation_empty", "must be blank"}; }
// Same message as MustBeBlank; only the code tells them apart.
FieldError MustBeNil() { return {"validation_nil", "must be blank"}; }
// The threshold arrives as text, so the caller decides how it is formatted.
FieldError MinGreaterEqual(std::string threshold) {
  return {"validation_min_greater_equal_than_required",
          "must be no less than {{.threshold}}",
          {{"threshold", std::move(threshold)}}};
}
FieldError MaxLessEqual(std::string threshold) {
  return {"validation_max_less_equal_than_required",
          "must be no greater than {{.threshold}}",
          {{"threshold", std::move(threshold)}}};
}
FieldError NotADomain() { return {"validation_is_domain", "must be a valid domain"}; }
FieldError DateOutOfRange() { return {"validation_date_out_of_range", "the date is out of range"}; }
FieldError ValuesMismatch() { return {"validation_values_mismatch", "Values don't match."}; }
FieldError UnsupportedValueType() {
  return {"validation_unsupported_value_type", "Invalid or unsupported value type."};
}
FieldError NotAnEmail() { return {"validation_is_email", "must be a valid email address"}; }

bool IsDomain(std::string_view text) {
  // Labels of letters, digits and inner hyphens, at least two labels, a letter-only TLD.
  static const RE2 kDomain(
      R"(^(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,63}\.?$)");
  // The pattern limits a label to 1 + 61 + 1 = 63 characters but not the whole name, hence the
  // size test. "example.com." passes with its final dot, which counts towards the 253; "localhost"
  // fails for having one label.
  return text.size() <= 253 && RE2::FullMatch(text, kDomain);
}

// Looser than IsDomain after the @: a single label is enough, so "a@localhost" passes, but a
// trailing dot does not.
bool IsEmail(std::string_view text) {
  static const RE2 kEmail(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  return text.size() <= 254 && RE2::FullMatch(text, kEmail);
}

bool IsURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  return !parsed->scheme().empty() && parsed->has_authority() && !parsed->host().empty();
}

std::string NormalizeDomain(std::string_view host) {
  std::string out(host);
  // Leave out a port ("example.com:443"), but not the colons of a bracketed IPv6 literal.
  if (!out.empty() && out.front() != '[') {
    if (auto colon = out.rfind(':'); colon != std::string::npos) out.resize(colon);
  } else if (auto close = out.find(']'); close != std::string::npos) {
    // Cuts after the bracket, so "[::1]:443" becomes "[::1]". An empty host also takes this branch
    // and stays empty.
    out.resize(close + 1);
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  // Runs after the port and then the dots are gone; a final dot is only at the end once the port
  // is cut: "Example.COM.:443" becomes "Example.COM.", "Example.COM" and then "example.com".
  strings::ToLowerASCIIInPlace(out);
  return out;
}

}  // namespace kd::validation
