// Static: the route action that serves the files of a read-only file system (the dashboard, the
// public directory) from the route's path value "path".
//
// Names are cleaned first; a ".." segment (also percent-encoded), an absolute name or a NUL byte
// is not found, and no file whose real path lies outside the served directory is ever served.
// A directory without a trailing "/" and a file with one, or one named "index.html", are
// redirected (301) to their canonical URL; a redirect target never names another host. Successful
// requests are left out of the request log.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/app/events.h"
#include "tools/http/fs.h"
#include "tools/router/router.h"

namespace kd::apis {

// With index_fallback, a name that is not found serves "index.html" instead (single-page
// applications).
router::ActionFunc<core::RequestEvent> Static(std::shared_ptr<const http::FileSystem> fs,
                                              bool index_fallback);

// Answers with the file, or the folder's index.html, of the cleaned name that Static found in
// its file system ("." is the root); fails with router::ErrFileNotFound() when there is none.
using StaticServeFunc = std::function<Result<>(core::RequestEvent& e, std::string_view name)>;

// Static with every decision of its own (names, redirects, fallback) but the answer left to
// serve (the default is Event::FileFS), for files that carry more than their bytes.
router::ActionFunc<core::RequestEvent> Static(std::shared_ptr<const http::FileSystem> fs,
                                              bool index_fallback, StaticServeFunc serve);

// The redirect target made safe: leading slashes and backslashes ("//evil.example") are reduced
// to one "/", so the target stays on this host.
std::string SafeRedirectPath(std::string_view path);

}  // namespace kd::apis
