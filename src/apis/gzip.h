// Gzip: compresses the answers of a route for clients that accept it. An answer that already
// has a Content-Encoding (a file stored compressed) is passed on as it is.
#pragma once

#include "apis/middlewares.h"

namespace kd::apis {

struct GzipConfig {
  int Level = -1;        // zlib level, -1 (default) to 9; -2 (Huffman only) is allowed too
  size_t MinLength = 0;  // bodies shorter than this are sent as they are
};

// Fails with "invalid gzip level" for a level outside -2..9.
Result<Middleware> GzipWithConfig(GzipConfig config);
Middleware Gzip();

// Whether a request with this Accept-Encoding gets gzip: the middleware's rule, for handlers
// that answer with bytes compressed ahead of time.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace kd::apis
