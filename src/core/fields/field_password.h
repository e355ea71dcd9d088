// PasswordField: a password kept as a bcrypt hash.
//
// Setting a password hashes it at once and checks it against the field's plain-text rules (min,
// max, pattern); the record then keeps the hash and the outcome of those checks, never the plain
// text, so no export, log or stored row can show it. bcrypt reads at most 72 bytes: a longer
// password is refused with a validation error rather than truncated.
//
// The getter "<name>" answers "" (a password cannot be read back); "<name>:hash" answers the hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/fields/field.h"
#include "tools/validation/validation.h"

namespace kd::core {

// The longest password bcrypt hashes without truncating, in bytes.
inline constexpr size_t kMaxPasswordBytes = 72;

// The value a password field keeps in a record.
struct PasswordFieldValue {
  std::string Hash{};  // the bcrypt hash as stored; empty: no password
  // Why the last password set could not be hashed (too long, hashing failure); a value with an
  // error is never written.
  std::optional<Error> LastError{};
  // The plain-text rules that a password set since the last save failed (min, max, pattern).
  std::optional<validation::FieldError> PlainError{};

  // Whether password matches the hash (false when there is no hash or the last set failed).
  bool Validate(std::string_view password) const;

  // The form kept in the record.
  boost::json::value ToRaw() const;
  // The value held raw; a text that starts with "$2" is taken as a hash; anything else is none.
  static std::optional<PasswordFieldValue> FromRaw(const boost::json::value& raw);
};

// The password value of the record's field ("getPasswordValue"): empty when there is none.
PasswordFieldValue GetPasswordValue(const Record& record, std::string_view field_name);

// Whether the candidate matches the password of the record's field (sign-in, old password
// checks).
bool ValidatePassword(const Record& record, std::string_view field_name,
                      std::string_view candidate);

// Drops the plain-text rules' outcome of a newly set password (after a save, or for a generated
// password the rules must not apply to). The hash and a hashing error stay.
void ForgetPlainPassword(Record& record, std::string_view field_name);

// bcrypt ("$2b$") hash of the password at the given cost (4 to 31).
Result<std::string> BcryptHash(std::string_view password, int cost);
// Whether the password matches the bcrypt hash, compared in constant time.
bool BcryptCompare(std::string_view hash, std::string_view password);

class PasswordField : public Field,
                      public DriverValuer,
                      public SetterFinder,
                      public GetterFinder,
                      public RecordInterceptor {
 public:
  static constexpr char kType[] = "password";
  static constexpr int kDefaultCost = 10;
  // The longest password in characters (with max 0).
  static constexpr int64_t kMaxLength = 71;

  std::string Pattern;  // regular expression the plain password must match
  int64_t Min = 0;      // characters
  int64_t Max = 0;      // characters; 0: kMaxLength
  int64_t Cost = 0;     // bcrypt cost; 0: kDefaultCost
  bool Required = false;

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  // A stored hash read from a row.
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  // The hash; a failed set is returned as the error, so it is never written.
  Result<boost::json::value> DriverValue(const Record& record) const override;
  // "<name>": hashes the given password (an empty one clears the password).
  SetterFunc FindSetter(std::string_view key) const override;
  GetterFunc FindGetter(std::string_view key) const override;
  // After a create or update the plain-text outcome is dropped.
  Result<> Intercept(const ContextPtr& ctx, const App& app, Record& record,
                     std::string_view action_name,
                     const std::function<Result<>()>& action) const override;

  // The value that setting the password gives: hashed, and checked against the plain-text rules.
  PasswordFieldValue NewValue(std::string_view password) const;
};

}  // namespace kd::core
