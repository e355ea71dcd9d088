// TestS3Filesystem: checks a stored S3 settings group by writing and deleting a small object, so
// that a superuser learns at once whether the bucket, the endpoint and the keys work.
#pragma once

#include <string>

#include "core/app/app.h"

namespace kd::forms {

inline constexpr char kTestS3Storage[] = "storage";
inline constexpr char kTestS3Backups[] = "backups";

struct TestS3Filesystem {
  std::string filesystem;  // kTestS3Storage or kTestS3Backups

  // The field error of "filesystem".
  Result<> Validate() const;
  // Validates, then uploads "test" as "kd_settings_test_<5 random>/test.txt" to the stored S3
  // group of that name and deletes everything under the prefix again.
  Result<> Submit(const core::App& app) const;
};

}  // namespace kd::forms
