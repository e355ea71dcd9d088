// POST /api/settings/test/s3: checks a stored S3 settings group (superusers only).
#pragma once

#include "core/app/events.h"

namespace kd::apis {

// Body: "filesystem", "storage" or "backups" (forms/test_s3.h). 204 once the test object was
// written and deleted; 400 "Failed to test the S3 filesystem." with the field errors, or with the
// raw error of the store.
Result<> SettingsTestS3(core::RequestEvent& e);

}  // namespace kd::apis
