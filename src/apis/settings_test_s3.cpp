/*
 * Binds the "filesystem" body field to a form and submits it against e.app; a body that cannot be
 * read returns its own error before the form runs.
 */
#include "apis/settings_test_s3.h"

#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "forms/test_s3.h"

namespace kd::apis {

namespace {
constexpr char kFailed[] = "Failed to test the S3 filesystem.";
}  // namespace

Result<> SettingsTestS3(core::RequestEvent& e) {
  forms::TestS3Filesystem form;
  BodyFields body;
  body.Text("filesystem", &form.filesystem);
  if (auto r = ReadBody(e, body); !r) return r;

  if (auto tested = form.Submit(e.app); !tested) {
    return Fail(FieldOrRawError(e, kFailed, tested.error()));
  }
  return e.NoContent(204);
}

}  // namespace kd::apis
