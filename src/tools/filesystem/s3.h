// The object store driver: objects live in a bucket of an S3-compatible store, reached through
// the S3 client. Attributes are the object's headers (metadata as x-amz-meta-* headers, its keys
// escaped so that any text survives the store's header rules); writes stream into a single or
// multipart upload that runs beside the writer.
//
// Thread-safe: the driver keeps only its client.
#pragma once

#include <memory>

#include "tools/errors/error.h"
#include "tools/filesystem/blob.h"
#include "tools/s3/client.h"

namespace kd::filesystem {

Result<std::unique_ptr<Driver>> NewS3Driver(s3::Config config);

}  // namespace kd::filesystem
