// Uploads of one object from a stream: a payload smaller than one part goes in a single PUT;
// anything larger as a multipart upload whose parts are read one after the other from the
// stream and sent by up to max_concurrency requests at once. At most max_concurrency parts are
// held in memory. A failed multipart upload is aborted, so the store keeps no unfinished parts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/s3/client.h"

namespace kd::s3 {

inline constexpr size_t kDefaultMinPartSize = 6291456;  // 6 MiB
inline constexpr int kDefaultMaxConcurrency = 5;
// A store takes at most this many parts of at most kMaxPartSize bytes each.
inline constexpr int kMaxParts = 10000;
inline constexpr size_t kMaxPartSize = size_t{5} << 30;

// What an upload reads; Read may be called from several threads, one at a time.
class Payload {
 public:
  virtual ~Payload() = default;
  // Up to size bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// The size of part number n (from 1): the minimum part size for the first thousand parts, then
// twice as much for each thousand after, so that a stream of unknown length still fits the
// store's part limit (up to about 6 TB with 6 MiB parts) and small objects keep small parts.
size_t PartSize(size_t min_part_size, int part_number);

class Uploader {
 public:
  const Client* s3 = nullptr;
  Payload* payload = nullptr;
  std::string key;
  std::map<std::string, std::string> metadata;  // sent as x-amz-meta-<key>
  int max_concurrency = 0;                      // <= 0: kDefaultMaxConcurrency
  size_t min_part_size = 0;                     // 0: kDefaultMinPartSize
  Modifiers modifiers;                          // applied to every request of the upload

  // Uploads the payload. An uploader whose multipart upload completed or was aborted refuses
  // to upload again ("the Uploader has been already used").
  Result<> Upload(const ContextPtr& ctx);

 private:
  struct Part {
    int number = 0;
    std::string etag;
  };

  Result<> SingleUpload(const ContextPtr& ctx, std::string body);
  Result<> MultipartUpload(const ContextPtr& ctx, std::string first_part);
  Result<std::string> InitMultipart(const ContextPtr& ctx);
  // Sends parts taken from the payload until it ends or a part fails; returns the first failure.
  Result<> UploadParts(const ContextPtr& ctx, std::string first_part);
  Result<std::string> UploadPart(const ContextPtr& ctx, int number, std::string body);
  Result<> CompleteMultipart(const ContextPtr& ctx);
  Result<> AbortMultipart(const ContextPtr& ctx);
  std::string PartURL(int number) const;
  HeaderList MetadataHeaders() const;
  Result<std::string> ReadPart(size_t size);

  std::mutex mu_;
  std::string upload_id_;
  std::vector<Part> parts_;     // guarded by mu_
  int last_part_number_ = 0;    // guarded by mu_
  bool payload_ended_ = false;  // guarded by mu_
  bool used_ = false;
};

}  // namespace kd::s3
