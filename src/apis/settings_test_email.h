// POST /api/settings/test/email: sends a sample record mail (superusers only).
#pragma once

#include "core/app/events.h"

namespace kd::apis {

// Body: "email", "template" and optionally "collection" (forms/test_email.h). 204 once sent;
// 400 "Failed to send the test email." with the field errors, or with the raw error of the send.
Result<> SettingsTestEmail(core::RequestEvent& e);

}  // namespace kd::apis
