// ServeContent: the answer to a request for one file, with the standard web behaviour for
// validators, conditional requests and byte ranges; and the HTTP date format it relies on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/http/fs.h"
#include "tools/http/request.h"
#include "tools/http/response_writer.h"

namespace kd::http {

// Bytes read from the file and written to the client at a time.
inline constexpr size_t kServeChunkSize = 64 * 1024;

// The most ranges one request may ask for. More are answered with the whole file, as are ranges
// that add up to more than the file: each part costs a head of its own, so a long list of small
// or overlapping ranges would make a small file cost many times its size.
inline constexpr size_t kMaxServeRanges = 100;

// Answers the request with the content of the file:
// - Content-Type: kept when the caller set it; else from the extension of name; else guessed from
//   the first kSniffLength bytes of the content.
// - Last-Modified from mod_time, unless mod_time is the epoch (unknown); times compare to the
//   second.
// - Preconditions against the "Etag" the caller set in w.Header() and mod_time: If-Match, else
//   If-Unmodified-Since, fail with 412; If-None-Match (304 for GET and HEAD, 412 otherwise), else
//   If-Modified-Since (GET and HEAD), answer 304 without a body. Both drop Content-Type,
//   Content-Length and Content-Encoding and keep Last-Modified and the ETag.
// - Range for GET and HEAD, when If-Range (a strong ETag or the exact Last-Modified) holds:
//   "bytes=" with "a-b", "a-" and "-n" forms. One satisfiable range is a 206 with Content-Range;
//   several are a 206 multipart/byteranges. None satisfiable, or a malformed byte range, is a 416
//   with "Content-Range: bytes */size". A range unit other than bytes is ignored.
// The file is read from its start whatever its position, and streamed in kServeChunkSize pieces;
// HEAD gets the same head and no body. A failing read, seek or write is returned; a failure
// before the head was written leaves the status to the caller.
Result<> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                      std::chrono::system_clock::time_point mod_time, File& content);

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate, in UTC; the fraction of a second is dropped).
std::string FormatHTTPDate(std::chrono::system_clock::time_point time);

// Reads the three date formats HTTP allows: IMF-fixdate, the obsolete RFC 850 form ("Monday,
// 02-Jan-06 15:04:05 GMT"; a two-digit year more than 50 years ahead falls in the last century)
// and asctime ("Mon Jan  2 15:04:05 2006"). The day name must be well formed but is not checked
// against the date. Nothing when the text is none of them.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

}  // namespace kd::http
