#include "forms/record_upsert.h"

#include <string_view>

#include "core/collections/collection.h"
#include "core/fields/field_password.h"
#include "core/fields/field_rules.h"
#include "core/records/record.h"
#include "tools/validation/validation.h"

namespace kd::forms {

namespace {

constexpr std::string_view kExpandKey = "expand";

validation::FieldError InvalidOldPassword() {
  return {"validation_invalid_old_password", "Missing or invalid old password."};
}

}  // namespace

RecordUpsert::RecordUpsert(core::App app, std::shared_ptr<core::Record> record)
    : app_(std::move(app)), record_(std::move(record)) {}

void RecordUpsert::Load(const boost::json::object& data) {
  const bool is_auth = record_->Collection()->IsAuth();
  std::shared_ptr<core::Record> original;  // read once, and only when a hidden field is sent
  for (const auto& [key, value] : data) {
    if (key == kExpandKey) continue;
    if (is_auth) {
      if (key == kPasswordConfirmKey) {
        password_confirm_ = core::ToText(value);
        continue;
      }
      if (key == kOldPasswordKey) {
        old_password_ = core::ToText(value);
        continue;
      }
      if (key == kPasswordKey) password_ = core::ToText(value);
    }
    core::FieldPtr field = record_->SetIfFieldExists(key, value);
    if (!field || access_ == Access::kSuperuser || !field->GetHidden()) continue;
    if (is_auth && field->GetName() == kPasswordKey) continue;
    // Hidden fields are for superusers: the stored value stays.
    if (!original) original = record_->Original();
    record_->SetRaw(field->GetName(), original->GetRaw(field->GetName()));
  }
}

Result<> RecordUpsert::ValidateAuthInputs() const {
  const bool is_new = record_->IsNew();
  const bool regular = access_ == Access::kRegular;
  validation::Errors errors;
  auto original = record_->Original();

  if (regular && !is_new && record_->Email() != original->Email()) {
    errors.entries["email"] = validation::ValuesMismatch();
  }
  // On create the stored value is false: a regular caller cannot create a verified record.
  if (regular && record_->Verified() != (!is_new && original->Verified())) {
    errors.entries["verified"] = validation::ValuesMismatch();
  }

  const bool password_required = is_new || !password_confirm_.empty() || !old_password_.empty();
  if (password_required && password_.empty()) {
    errors.entries[kPasswordKey] = validation::Required();
  }
  const bool confirm_required = is_new || !password_.empty() || !old_password_.empty();
  if (confirm_required && password_confirm_.empty()) {
    errors.entries[kPasswordConfirmKey] = validation::Required();
  } else if (password_confirm_ != password_) {
    errors.entries[kPasswordConfirmKey] = validation::ValuesMismatch();
  }

  const bool changes_password = !password_.empty() || !password_confirm_.empty();
  if (regular && !is_new && changes_password &&
      (old_password_.empty() || !core::ValidatePassword(*original, kPasswordKey, old_password_))) {
    errors.entries[kOldPasswordKey] = InvalidOldPassword();
  }

  if (!errors.Empty()) return Fail(errors.ToError());
  return {};
}

Result<> RecordUpsert::Submit() {
  if (record_->Collection()->IsAuth()) {
    if (auto r = ValidateAuthInputs(); !r) return r;
  }
  if (context_) return app_.SaveWithContext(context_, record_);
  return app_.Save(record_);
}

}  // namespace kd::forms
