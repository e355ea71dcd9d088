// RecordUpsert: binds submitted values into a record and saves it, as the record API does for a
// create or an update.
//
// Regular callers cannot change hidden fields (their values are put back), nor an auth record's
// e-mail or verified flag, and must give the old password with a new one; a manager (who passes
// the collection's manage rule) may change those three, and a superuser anything. The password
// inputs of auth collections ("password", "passwordConfirm", "oldPassword") are checked by the
// form before the save; the other values by the fields when the record is saved.
//
// A form is for one request and one thread.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "tools/context/context.h"

namespace kd::core {
class Record;
}

namespace kd::forms {

inline constexpr char kPasswordKey[] = "password";
inline constexpr char kPasswordConfirmKey[] = "passwordConfirm";
inline constexpr char kOldPasswordKey[] = "oldPassword";

class RecordUpsert {
 public:
  enum class Access { kRegular = 0, kManager = 1, kSuperuser = 2 };

  RecordUpsert(core::App app, std::shared_ptr<core::Record> record);

  void SetApp(core::App app) { app_ = std::move(app); }
  void SetRecord(std::shared_ptr<core::Record> record) { record_ = std::move(record); }
  void SetContext(ContextPtr context) { context_ = std::move(context); }
  const std::shared_ptr<core::Record>& Record() const { return record_; }

  void GrantManagerAccess() { access_ = Access::kManager; }
  void GrantSuperuserAccess() { access_ = Access::kSuperuser; }
  bool HasManageAccess() const { return access_ != Access::kRegular; }

  // Sets every key that names a field on the record ("expand" and unknown keys are ignored);
  // keeps the password inputs of an auth collection in the form.
  void Load(const boost::json::object& data);

  // Checks the password, e-mail and verified inputs of an auth record (field errors keyed by
  // input name), then saves the record with its fields' validation.
  Result<> Submit();

 private:
  Result<> ValidateAuthInputs() const;

  core::App app_;
  std::shared_ptr<core::Record> record_;
  ContextPtr context_;
  Access access_ = Access::kRegular;
  std::string password_;
  std::string password_confirm_;
  std::string old_password_;
};

}  // namespace kd::forms
