/*
 * Hashes a password when it is set and keeps the hash in the record together with the errors the
 * attempt gave. The setter from FindSetter calls NewValue, whose result ToRaw turns into a JSON
 * object; FromRaw reads it back for later use. ValidateValue reports the kept errors, and
 * DriverValue gives out the hash or, after a failed set, the error. After a create or update,
 * Intercept drops the plain-text outcome. BcryptHash and BcryptCompare wrap libxcrypt and wipe
 * their own copies of the password.
 */
#include "core/fields/field_password.h"

#include <crypt.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "tools/security/hash.h"
#include "tools/strings/strings.h"

namespace kd::core {
namespace {

// Keys of the record-kept form; the "@" keeps them apart from any user data.
constexpr char kHashKey[] = "@kdPasswordHash";
constexpr char kLastErrorKey[] = "@kdPasswordError";
constexpr char kPlainErrorKey[] = "@kdPasswordPlainError";

// The cost is an exponent: each step doubles the work, so 10 means 2^10 = 1024 rounds.
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

validation::FieldError TooLong() {
  return {"validation_password_too_long", "The password must be no more than 72 bytes long."};
}

validation::FieldError InvalidFormat() {
  return {"validation_invalid_format", "Invalid value format"};
}

boost::json::object FieldErrorToJSON(const validation::FieldError& e) {
  boost::json::object params;
  for (const auto& [k, v] : e.params) params[k] = v;
  return {{"code", e.code}, {"message", e.message}, {"params", std::move(params)}};
}

// Members that are absent or of another kind keep their default, so the code may come out empty;
// ErrorFromJSON relies on that.
validation::FieldError FieldErrorFromJSON(const boost::json::object& in) {
  validation::FieldError e;
  if (const auto* v = in.if_contains("code"); v && v->is_string()) e.code = v->get_string();
  if (const auto* v = in.if_contains("message"); v && v->is_string()) e.message = v->get_string();
  if (const auto* v = in.if_contains("params"); v && v->is_object()) {
    for (const auto& [k, p] : v->get_object()) {
      if (p.is_string()) e.params[std::string(k)] = std::string(p.get_string());
    }
  }
  return e;
}

// An error as JSON: a validation error keeps its code and parameters, any other its message.
boost::json::object ErrorToJSON(const Error& error) {
  if (const auto* e = validation::AsFieldError(error)) return FieldErrorToJSON(*e);
  return {{"message", error.Message()}};
}

// Mirrors ErrorToJSON, which writes a code for validation errors only: an empty code means a plain
// error, rebuilt from its message.
Error ErrorFromJSON(const boost::json::object& in) {
  auto e = FieldErrorFromJSON(in);
  if (!e.code.empty()) return e.ToError();
  return Error(e.message);
}

// The crypt state holds the passphrase and derived key material: wiped before it is freed.
struct CryptState {
  // make_unique zeroes the struct, which crypt_r needs before its first use, and keeps this large
  // block off the stack.
  CryptState() : data(std::make_unique<crypt_data>()) {}
  ~CryptState() { explicit_bzero(data.get(), sizeof(crypt_data)); }
  std::unique_ptr<crypt_data> data;
};

// libxcrypt reports failure by null or by a text starting with '*'; a bcrypt hash starts with '$'.
bool CryptFailed(const char* out) { return out == nullptr || out[0] == '*'; }

// Whether crypt would see the whole password: it stops at a NUL byte and bcrypt after 72 bytes.
bool HashableWhole(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- bcrypt

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (cost < kMinCost || cost > kMaxCost) {
    return Failf("bcrypt cost {} is outside {}-{}", cost, kMinCost, kMaxCost);
  }
  if (!HashableWhole(password)) {
    return Fail("bcrypt hashes passwords of at most 72 bytes without NUL bytes");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt draws the salt from the system's secure source.
  if (CryptFailed(crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt,
                                   sizeof(salt)))) {
    return Failf("failed to generate a bcrypt salt: {}", std::strerror(errno));
  }
  std::string phrase(password);  // NUL-terminated for crypt
  CryptState state;
  // out points into state, so the hash must be copied into result before state is destroyed.
  const char* out = crypt_r(phrase.c_str(), salt, state.data.get());
  Result<std::string> result = CryptFailed(out)
                                   ? Result<std::string>(Fail("failed to hash the password"))
                                   : Result<std::string>(std::string(out));
  // Wipes the copy on success and failure alike, which is why the outcome is held in result
  // instead of returned at once.
  explicit_bzero(phrase.data(), phrase.size());
  return result;
}

bool BcryptCompare(std::string_view hash, std::string_view password) {
  // Without the length test, a 73-byte candidate would match the hash of its first 72 bytes. The
  // prefix test keeps other crypt schemes out.
  if (!hash.starts_with("$2") || !HashableWhole(password)) return false;
  std::string phrase(password);
  std::string setting(hash);
  CryptState state;
  // The stored hash serves as the setting: crypt_r takes the version, cost and salt from it, so
  // hashes made with an earlier Cost still match.
  const char* out = crypt_r(phrase.c_str(), setting.c_str(), state.data.get());
  explicit_bzero(phrase.data(), phrase.size());
  return !CryptFailed(out) && security::EqualConstantTime(out, hash);
}

// ---- the value

bool PasswordFieldValue::Validate(std::string_view password) const {
  // PlainError plays no part here: a password that broke only the plain-text rules was still
  // hashed and matches.
  return !Hash.empty() && !LastError && BcryptCompare(Hash, password);
}

boost::json::value PasswordFieldValue::ToRaw() const {
  boost::json::object out;
  // Written even when empty, since FromRaw finds no value in an object without this key.
  out[kHashKey] = Hash;
  if (LastError) out[kLastErrorKey] = ErrorToJSON(*LastError);
  if (PlainError) out[kPlainErrorKey] = FieldErrorToJSON(*PlainError);
  return out;
}

std::optional<PasswordFieldValue> PasswordFieldValue::FromRaw(const boost::json::value& raw) {
  if (raw.is_string()) {
    // Other text, the empty string included, gives no value rather than being taken as a hash.
    if (!raw.get_string().starts_with("$2")) return std::nullopt;
    return PasswordFieldValue{.Hash = std::string(raw.get_string())};
  }
  if (!raw.is_object()) return std::nullopt;
  const auto& in = raw.get_object();
  const auto* hash = in.if_contains(kHashKey);
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  PasswordFieldValue value{.Hash = std::string(hash->get_string())};
  if (const auto* e = in.if_contains(kLastErrorKey); e && e->is_object()) {
    value.LastError = ErrorFromJSON(e->get_object());
  }
  if (const auto* e = in.if_contains(kPlainErrorKey); e && e->is_object()) {
    value.PlainError = FieldErrorFromJSON(e->get_object());
  }
  return value;
}

PasswordFieldValue GetPasswordValue(const Record& record, std::string_view field_name) {
  return PasswordFieldValue::FromRaw(record.GetRaw(field_name)).value_or(PasswordFieldValue{});
}

bool ValidatePassword(const Record& record, std::string_view field_name,
                      std::string_view candidate) {
  auto value = PasswordFieldValue::FromRaw(record.GetRaw(field_name));
  return value && value->Validate(candidate);
}

void ForgetPlainPassword(Record& record, std::string_view field_name) {
  auto value = PasswordFieldValue::FromRaw(record.GetRaw(field_name));
  // With nothing to drop, the record is left untouched.
  if (!value || !value->PlainError) return;
  value->PlainError.reset();
  record.SetRaw(std::string(field_name), value->ToRaw());
}

// ---- the field

std::string PasswordField::ColumnType(const App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<boost::json::value> PasswordField::PrepareValue(const Record&,
                                                       const boost::json::value& raw) const {
  // Takes the text as a finished hash, without hashing or checking it; a plain password has to go
  // through the setter.
  return PasswordFieldValue{.Hash = ToText(raw)}.ToRaw();
}

PasswordFieldValue PasswordField::NewValue(std::string_view password) const {
  PasswordFieldValue value;
  if (password.empty()) return value;
  // Tested before the length, so 80 bytes with a NUL give the format error. Both early returns
  // leave Hash empty.
  if (password.find('\0') != std::string_view::npos) {
    value.LastError = InvalidFormat().ToError();
    return value;
  }
  if (password.size() > kMaxPasswordBytes) {
    value.LastError = TooLong().ToError();
    return value;
  }
  // The clamp guards the cast: a Cost of 4294967306 would wrap to 10 in a 32-bit int, but as 1000
  // it is refused by BcryptHash.
  auto hash = BcryptHash(password,
                         Cost > 0 ? static_cast<int>(std::min<int64_t>(Cost, 1000)) : kDefaultCost);
  if (hash) {
    value.Hash = std::move(*hash);
  } else {
    value.LastError = hash.error();
  }

  // The rules are judged now because the plain text is not kept; the hash stays even when one
  // fails. Lengths count code points, not bytes: 40 letters of 2 bytes each were already refused
  // above as 80 bytes, while 72 ASCII letters are hashed but exceed the default max of 71.
  const int64_t length = strings::CountCodePoints(password);
  const int64_t max = Max > 0 ? Max : kMaxLength;
  if (Min > 0 && length < Min) {
    value.PlainError = validation::FieldError{"validation_min_text_constraint",
                                              fmt::format("Must be at least {} character(s)", Min)};
  } else if (length > max) {
    value.PlainError = validation::FieldError{
        "validation_max_text_constraint", fmt::format("Must be less than {} character(s)", max)};
  } else if (!Pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(Pattern, options);
    // PartialMatch accepts a match anywhere, so a pattern for the whole password needs its own ^
    // and $. A pattern that does not compile counts as a failed rule.
    if (!re.ok() || !RE2::PartialMatch(password, re)) value.PlainError = InvalidFormat();
  }
  return value;
}

Result<> PasswordField::ValidateValue(const ContextPtr&, const App&, const Record& record) const {
  const auto& raw = record.GetRaw(GetName());
  // Null becomes an empty value, so it reaches the required check rather than failing as an
  // unsupported type.
  auto value = raw.is_null() ? std::optional<PasswordFieldValue>(PasswordFieldValue{})
                             : PasswordFieldValue::FromRaw(raw);
  if (!value) return Fail(validation::UnsupportedValueType().ToError());
  // Comes before the required check: a failed set leaves Hash empty and would be reported as
  // missing.
  if (value->LastError) return Fail(*value->LastError);
  if (Required && value->Hash.empty()) return Fail(validation::Required().ToError());
  if (value->PlainError) return Fail(value->PlainError->ToError());
  return {};
}

Result<> PasswordField::ValidateSettings(const ContextPtr&, const App&, const Collection&) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  // Zero means "not set" for the three numbers.
  auto range = [&errors](const char* key, int64_t value, int64_t min, int64_t max) {
    if (value == 0) return;
    if (value < min) {
      errors.Add(key, validation::MinGreaterEqual(std::to_string(min)));
    } else if (value > max) {
      errors.Add(key, validation::MaxLessEqual(std::to_string(max)));
    }
  };
  range("min", Min, 1, kMaxLength);
  // The lower limit follows Min: Min 8 with Max 5 is refused as below 8; with Min 0 the limit is
  // 1.
  range("max", Max, std::max<int64_t>(Min, 1), kMaxLength);
  range("cost", Cost, kMinCost, kMaxCost);
  if (!Pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(Pattern, options);
    if (!re.ok())
      errors.Add("pattern", validation::FieldError{"validation_invalid_regex", re.error()});
  }
  return errors.Finish();
}

void PasswordField::WriteSettings(boost::json::object& out) const {
  out["pattern"] = Pattern;
  out["min"] = Min;
  out["max"] = Max;
  out["cost"] = Cost;
  out["required"] = Required;
}

Result<> PasswordField::ReadSettings(const boost::json::object& in) {
  // All five reads run while the list is built, so an error does not stop the later ones; the
  // first in list order is returned.
  for (auto r : {ReadSettingText(in, "pattern", Pattern), ReadSettingInt(in, "min", Min),
                 ReadSettingInt(in, "max", Max), ReadSettingInt(in, "cost", Cost),
                 ReadSettingBool(in, "required", Required)}) {
    if (!r) return r;
  }
  return {};
}

Result<boost::json::value> PasswordField::DriverValue(const Record& record) const {
  auto value = GetPasswordValue(record, GetName());
  if (value.LastError) return Fail(*value.LastError);
  return boost::json::value(value.Hash);
}

SetterFunc PasswordField::FindSetter(std::string_view key) const {
  if (key != GetName()) return nullptr;
  // A copy of the settings, so the setter does not depend on this field's lifetime.
  return [field = *this](Record& record, const boost::json::value& raw) {
    std::string password = ToText(raw);
    record.SetRaw(field.GetName(), field.NewValue(password).ToRaw());
    explicit_bzero(password.data(), password.size());
  };
}

GetterFunc PasswordField::FindGetter(std::string_view key) const {
  if (key == GetName()) {
    return [](const Record&) { return boost::json::value(""); };
  }
  if (KeyIs(key, GetName(), ":hash")) {
    // The name is copied, so the getter does not depend on this field's lifetime.
    return [name = GetName()](const Record& record) {
      return boost::json::value(GetPasswordValue(record, name).Hash);
    };
  }
  return nullptr;
}

Result<> PasswordField::Intercept(const ContextPtr&, const App&, Record& record,
                                  std::string_view action_name,
                                  const std::function<Result<>()>& action) const {
  // Runs before action(), which therefore gets the record without PlainError; if it stayed, a
  // later ValidateValue would report the old failure again.
  if (action_name == interceptor::kAfterCreate || action_name == interceptor::kAfterUpdate) {
    ForgetPlainPassword(record, GetName());
  }
  return action();
}

}  // namespace kd::core
