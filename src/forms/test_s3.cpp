#include "forms/test_s3.h"

#include "core/settings/settings.h"
#include "tools/filesystem/filesystem.h"
#include "tools/security/random.h"
#include "tools/validation/validation.h"

namespace kd::forms {

namespace {
constexpr std::string_view kAlphanumeric =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}  // namespace

Result<> TestS3Filesystem::Validate() const {
  validation::Collector errors;
  if (filesystem.empty()) {
    errors.Add("filesystem", validation::Required());
  } else if (filesystem != kTestS3Storage && filesystem != kTestS3Backups) {
    errors.Add("filesystem", validation::InInvalid());
  }
  return errors.Finish();
}

Result<> TestS3Filesystem::Submit(const core::App& app) const {
  if (auto valid = Validate(); !valid) return valid;
  const auto settings = app.Settings();
  const core::S3Config& s3 = filesystem == kTestS3Storage ? settings->S3 : settings->Backups.S3;
  if (!s3.Enabled) return Fail("S3 storage filesystem is not enabled");

  auto storage = filesystem::System::NewS3(core::S3ClientConfig(s3));
  if (!storage) return Fail(storage.error().Wrap("failed to initialize the S3 filesystem"));
  const std::string prefix =
      "kd_settings_test_" + security::PseudorandomStringWithAlphabet(5, kAlphanumeric);
  Result<> result;
  if (auto uploaded = (*storage)->Upload("test", prefix + "/test.txt"); !uploaded) {
    result = Fail(uploaded.error().Wrap("failed to upload a test file"));
  } else if (auto failures = (*storage)->DeletePrefix(prefix); !failures.empty()) {
    result = Fail(failures.front().Wrap("failed to delete a test file"));
  }
  (void)(*storage)->Close();
  return result;
}

}  // namespace kd::forms
