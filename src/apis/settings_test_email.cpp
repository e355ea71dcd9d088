/*
 * Binds the request body to the test mail form, validates it and submits it, stopping at the first
 * step that fails.
 */
#include "apis/settings_test_email.h"

#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "forms/test_email.h"

namespace kd::apis {

namespace {
constexpr char kFailed[] = "Failed to send the test email.";
}  // namespace

Result<> SettingsTestEmail(core::RequestEvent& e) {
  forms::TestEmailSend form;
  BodyFields body;
  body.Text("email", &form.email)
      .Text("template", &form.template_name)
      .Text("collection", &form.collection);
  if (auto r = ReadBody(e, body); !r) return r;

  if (auto valid = form.Validate(e.app); !valid) {
    // The validation error comes first in the list, ahead of the general 400 that wraps it.
    return Fail(FirstApiError({valid.error(), e.BadRequestError(kFailed, valid.error())}));
  }
  if (auto sent = form.Submit(e.app); !sent) return Fail(FieldOrRawError(e, kFailed, sent.error()));
  return e.NoContent(204);
}

}  // namespace kd::apis
