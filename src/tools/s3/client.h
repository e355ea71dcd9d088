// A small client of S3-compatible object stores: object URLs in path or virtual-hosted style,
// requests signed with Signature Version 4, object reads with byte ranges, head, copy, delete,
// paged listing, and the stores' XML error documents decoded into ResponseError.
//
// Keys are sent exactly as given: each byte outside "A-Z a-z 0-9 - . _ ~" percent-encoded, "/"
// kept, "." and ".." segments left alone. A Client holds no state beyond its configuration and may
// be used from several threads at once.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/http/client.h"
#include "tools/s3/signer.h"

namespace kd::s3 {

struct Config {
  std::string bucket;
  std::string region;
  // "https://host[:port]", "http://host[:port]", or a bare host (https).
  std::string endpoint;
  std::string access_key;
  std::string secret_key;
  bool use_path_style = false;
};

// An S3 error answer: status >= 400 with its error document decoded.
class ResponseError final : public ErrorPayload {
 public:
  std::string code;
  std::string message;
  std::string request_id;
  std::string resource;
  int status = 0;
  std::string raw;  // the body as it came; never serialised

  // "404 NoSuchKey: The key does not exist.\n(RAW: <body>)" (the code "S3ResponseError" when the
  // document named none; the message and the raw part only when present).
  std::string Text() const;
  // code, message, requestId, resource, status.
  boost::json::object ToJSON() const;
};

// The ResponseError carried by the error, or null.
const ResponseError* AsResponseError(const Error& error);

// Adds headers to a request before it is signed.
using Modifier = std::function<void(HeaderList& headers)>;
using Modifiers = std::vector<Modifier>;

struct HeadObjectResponse {
  std::map<std::string, std::string> metadata;  // x-amz-meta-* without the prefix, lower-cased
  std::chrono::system_clock::time_point last_modified;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::string content_range;
  std::string etag;
  int64_t content_length = 0;
};

struct GetObjectResponse {
  HeadObjectResponse head;
  std::unique_ptr<http::IncomingStream> body;
};

struct ListParams {
  std::string continuation_token;
  std::string delimiter;
  std::string prefix;
  std::string encoding_type;
  bool fetch_owner = false;
  int max_keys = 0;  // > 0: sent
  std::string start_after;
};

struct ListedObject {
  std::string owner_display_name;
  std::string owner_id;
  std::string checksum_algorithm;
  std::string etag;
  std::string key;
  std::string storage_class;
  std::chrono::system_clock::time_point last_modified;
  std::string restore_expiry_date;
  bool is_restore_in_progress = false;
  int64_t size = 0;
};

struct ListBucketResult {
  std::string encoding_type;
  std::string name;
  std::string prefix;
  std::string delimiter;
  std::string continuation_token;
  std::string next_continuation_token;
  std::string start_after;
  std::vector<std::string> common_prefixes;
  std::vector<ListedObject> contents;
  int key_count = 0;
  int max_keys = 0;
  bool is_truncated = false;
};

struct CopyObjectResult {
  std::string etag;
  std::chrono::system_clock::time_point last_modified;
  std::string checksum_type;
  std::string checksum_crc32;
  std::string checksum_crc32c;
  std::string checksum_crc64nvme;
  std::string checksum_sha1;
  std::string checksum_sha256;
};

// The most bytes of an answer that is read whole (listings, errors, results).
inline constexpr size_t kMaxDocumentBytes = 16 << 20;

class Client {
 public:
  explicit Client(Config config);

  const Config& config() const { return config_; }

  // The URL of the path (an object key, or "" for the bucket): "<scheme>://<host>/<bucket>/<path>"
  // in path style, "<scheme>://<bucket>.<host>/<path>" otherwise; the path percent-encoded.
  std::string URL(std::string_view path) const;

  // Signs the request and sends it. A status below 400 returns the answer; otherwise the body
  // is decoded into a ResponseError (joined with the decoding error when it is not XML).
  Result<http::IncomingAnswer> SignAndSend(const ContextPtr& ctx, http::OutgoingRequest request,
                                           const Modifiers& modifiers = {}) const;
  // The same with the body left to be read.
  Result<std::unique_ptr<http::IncomingStream>> SignAndOpen(const ContextPtr& ctx,
                                                            http::OutgoingRequest request,
                                                            const Modifiers& modifiers = {}) const;

  Result<GetObjectResponse> GetObject(const ContextPtr& ctx, std::string_view key,
                                      const Modifiers& modifiers = {}) const;
  Result<HeadObjectResponse> HeadObject(const ContextPtr& ctx, std::string_view key,
                                        const Modifiers& modifiers = {}) const;
  Result<CopyObjectResult> CopyObject(const ContextPtr& ctx, std::string_view src_key,
                                      std::string_view dst_key,
                                      const Modifiers& modifiers = {}) const;
  Result<> DeleteObject(const ContextPtr& ctx, std::string_view key,
                        const Modifiers& modifiers = {}) const;
  Result<ListBucketResult> ListObjects(const ContextPtr& ctx, const ListParams& params,
                                       const Modifiers& modifiers = {}) const;

 private:
  Result<> Sign(http::OutgoingRequest& request, const Modifiers& modifiers) const;

  Config config_;
};

// The head fields of an answer's headers.
HeadObjectResponse HeadFromHeaders(const http::Headers& headers);

}  // namespace kd::s3
