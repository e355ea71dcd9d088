#include "apis/settings_test_s3.h"

#include <fmt/core.h>

#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "forms/test_s3.h"
#include "tools/validation/validation.h"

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
    if (tested.error().As<validation::Errors>() != nullptr) {
      return Fail(e.BadRequestError(kFailed, tested.error()));
    }
    return Fail(e.BadRequestError(
        fmt::format("{} Raw error: \n{}", kFailed, tested.error().Message()), tested.error()));
  }
  return e.NoContent(204);
}

}  // namespace kd::apis
