// TestEmailSend: sends one of the record mails with sample values, so that a superuser can check
// the mail settings and a collection's templates (the settings API's test mail).
#pragma once

#include <string>

#include "core/app/app.h"

namespace kd::forms {

inline constexpr char kTestTemplateVerification[] = "verification";
inline constexpr char kTestTemplatePasswordReset[] = "password-reset";
inline constexpr char kTestTemplateEmailChange[] = "email-change";
inline constexpr char kTestTemplateOTP[] = "otp";
inline constexpr char kTestTemplateAuthAlert[] = "login-alert";
// The OTP id of the sample one-time password mail: no such OTP exists.
inline constexpr char kTestOTPId[] = "_KD_TEST_OTP_ID_";
inline constexpr char kTestOTPPassword[] = "123456";

struct TestEmailSend {
  std::string email;
  std::string template_name;  // one of the kTestTemplate names
  std::string collection;     // auth collection id or name; empty: the superusers

  // The field errors ("email", "template", "collection") of the form.
  Result<> Validate(const core::App& app) const;
  // Validates, then sends the template's mail for an unsaved record of the collection whose
  // visible fields hold "__kd_test_<name>__", with a fresh token key and the given e-mail.
  Result<> Submit(const core::App& app) const;
};

}  // namespace kd::forms
