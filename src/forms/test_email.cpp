#include "forms/test_email.h"

#include <array>

#include "core/collections/collection.h"
#include "core/records/record.h"
#include "mails/record_auth_alert.h"
#include "mails/record_mails.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::forms {

namespace {

constexpr int64_t kMaxTextLength = 255;
constexpr std::array<std::string_view, 5> kTemplates = {
    kTestTemplateVerification, kTestTemplatePasswordReset, kTestTemplateEmailChange,
    kTestTemplateOTP, kTestTemplateAuthAlert};

validation::FieldError InvalidAuthCollection() {
  return {"validation_invalid_auth_collection", "Must be a valid auth collection id or name."};
}

std::string CollectionOrDefault(const std::string& collection) {
  return collection.empty() ? std::string(core::kSuperusersCollectionName) : collection;
}

}  // namespace

Result<> TestEmailSend::Validate(const core::App& app) const {
  validation::Collector errors;
  const int64_t email_length = strings::CountCodePoints(email);
  if (email.empty()) {
    errors.Add("email", validation::Required());
  } else if (email_length > kMaxTextLength) {
    errors.Add("email", validation::LengthOutOfRange(1, kMaxTextLength));
  } else if (!validation::IsEmail(email)) {
    errors.Add("email", validation::NotAnEmail());
  }
  if (template_name.empty()) {
    errors.Add("template", validation::Required());
  } else if (std::ranges::find(kTemplates, template_name) == kTemplates.end()) {
    errors.Add("template", validation::InInvalid());
  }
  if (strings::CountCodePoints(collection) > kMaxTextLength) {
    errors.Add("collection", validation::LengthOutOfRange(1, kMaxTextLength));
  } else if (!collection.empty()) {
    auto found = app.FindCachedCollectionByNameOrId(collection);
    if (!found || !(*found)->IsAuth()) errors.Add("collection", InvalidAuthCollection());
  }
  return errors.Finish();
}

Result<> TestEmailSend::Submit(const core::App& app) const {
  if (auto valid = Validate(app); !valid) return valid;
  auto found = app.FindCachedCollectionByNameOrId(CollectionOrDefault(collection));
  if (!found) return Fail(found.error());

  auto record = core::NewRecord(*found);
  for (const auto& field : (*found)->Fields.All()) {
    if (field->GetHidden()) continue;
    record->Set(field->GetName(), boost::json::value("__kd_test_" + field->GetName() + "__"));
  }
  record->RefreshTokenKey();
  record->SetEmail(email);

  if (template_name == kTestTemplateVerification) return mails::SendRecordVerification(app, record);
  if (template_name == kTestTemplatePasswordReset) {
    return mails::SendRecordPasswordReset(app, record);
  }
  if (template_name == kTestTemplateEmailChange) {
    return mails::SendRecordChangeEmail(app, record, email);
  }
  if (template_name == kTestTemplateOTP) {
    return mails::SendRecordOTP(app, record, kTestOTPId, kTestOTPPassword);
  }
  if (template_name == kTestTemplateAuthAlert) return mails::SendRecordAuthAlert(app, record);
  return Fail("unknown template " + template_name);
}

}  // namespace kd::forms
