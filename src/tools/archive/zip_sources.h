// The libzip sources that Create uses: the archive is written into a file descriptor that Create
// opened itself, and each file is read from disk only while libzip compresses it.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/errors/error.h"

namespace kd::archive {

// A writable source that puts the archive into fd, which stays open and owned by the caller.
// Writing in place (libzip would write a temporary file and rename it) keeps the file the caller
// created, and an archive without entries still becomes a valid empty ZIP file instead of being
// removed. Null on failure, with error set.
zip_source_t* NewFdSink(int fd, zip_error_t* error);

// The first failure of any file source of one archive, with the file's name: libzip only reports
// "Read error", without saying which file.
using FirstFileError = std::shared_ptr<std::optional<Error>>;

// A source streaming the regular file at path in chunks; the file is opened (never through a
// symbolic link) when libzip starts reading it. size is the size the walk saw. Null on failure,
// with error set.
zip_source_t* NewFileSource(std::string path, uint64_t size, FirstFileError first_error,
                            zip_error_t* error);

}  // namespace kd::archive
