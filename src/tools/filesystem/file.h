// File: an upload not yet stored - where its bytes come from, its original name and the unique,
// normalised name it will be stored under.
//
// Name normalisation (every constructor applies it):
//  1. the original extension runs from the second-to-last "." when the name has two dots or more
//     ("a.tar.gz" -> ".tar.gz"), else from the last ".", else it is empty;
//  2. the clean extension is that without the characters outside [A-Za-z0-9_.*+=#-]; when empty
//     it is detected from the content (".png"); longer than 20 bytes, it becomes "." and its last
//     20 bytes;
//  3. the base is the rest of the name in snake case, padded with 10 random characters when
//     shorter than 3 bytes and cut to 100 bytes;
//  4. the name is base + "_" + 10 random characters (a-z, 0-9) + clean extension.
//
// Files and readers are immutable and may be shared between threads; each stream an Open gives
// belongs to one thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/http/body.h"
#include "tools/http/multipart.h"

namespace kd::filesystem {

// A stream over a file's bytes that can go back and be closed.
class ReadSeekCloser : public http::Reader {
 public:
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<> Close() = 0;
};

// Where a file's bytes come from; each Open gives a new stream from the start.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual Result<std::unique_ptr<ReadSeekCloser>> Open() const = 0;
};

// A file of a multipart form.
class MultipartReader final : public FileReader {
 public:
  explicit MultipartReader(std::shared_ptr<const http::FileHeader> header)
      : header_(std::move(header)) {}
  Result<std::unique_ptr<ReadSeekCloser>> Open() const override;

 private:
  std::shared_ptr<const http::FileHeader> header_;
};

// A file on the disk, opened read-only.
class PathReader final : public FileReader {
 public:
  explicit PathReader(std::string path) : path_(std::move(path)) {}
  Result<std::unique_ptr<ReadSeekCloser>> Open() const override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Bytes in memory; closing the stream is a no-op.
class BytesReader final : public FileReader {
 public:
  explicit BytesReader(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  Result<std::unique_ptr<ReadSeekCloser>> Open() const override;

 private:
  std::shared_ptr<const std::string> bytes_;
};

struct File {
  std::shared_ptr<const FileReader> reader;
  std::string name;           // the storage name
  std::string original_name;  // as the client or caller gave it
  int64_t size = 0;

  // {"name", "originalName", "size"}
  boost::json::object AsMap() const;
};

// The storage name for a file of that original name (see the top of this file); the reader is
// opened only when the extension must be detected from the content.
std::string NormalizeName(const FileReader& reader, std::string_view original_name);

// Size and original name from the file system entry, which must be a regular file.
Result<File> NewFileFromPath(std::string path);
// Fails with "cannot create an empty file" for no bytes.
Result<File> NewFileFromBytes(std::string bytes, std::string_view name);
// Size and original name from the multipart header.
Result<File> NewFileFromMultipart(std::shared_ptr<const http::FileHeader> header);

}  // namespace kd::filesystem
