// AWS Signature Version 4 for S3 requests, as S3-compatible stores check it.
//
// The payload is never hashed ("UNSIGNED-PAYLOAD" unless the request carries its own
// x-amz-content-sha256). Paths and queries are signed in the canonical encoding that
// EncodePath and EncodeQueryValue produce, so a request must be sent with exactly the path it
// was signed with.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/errors/error.h"

namespace kd::s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
};

// Every byte outside "A-Z a-z 0-9 - . _ ~" as "%XX" (upper-case hex).
std::string EncodeQueryValue(std::string_view text);
// Each "/"-separated segment encoded as EncodeQueryValue does; the slashes kept.
std::string EncodePath(std::string_view path);

// Signs the request to url (an http or https URL whose path and query are in the canonical
// encoding): sets "x-amz-content-sha256" when absent, "x-amz-date" when absent or not in the
// basic ISO 8601 form, "host" (with the port when it is not the scheme's own) and
// "Authorization". Fails for a URL without a scheme and host.
Result<> Sign(const Credentials& credentials, std::string_view method, std::string_view url,
              HeaderList& headers,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kd::s3
