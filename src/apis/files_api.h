// The file routes under "/api/files": file tokens for protected files, and downloads.
#pragma once

#include "core/app/events.h"

namespace kd::apis {

// POST /api/files/token: a short-lived token that unlocks the protected files the caller may
// view (401 "Missing auth context." without an authenticated record).
Result<> FileToken(core::RequestEvent& e);

// GET /api/files/{collection}/{recordId}/{filename}: a file a record owns (the record's view rule
// and a file token for protected fields), or one of its thumbnails (?thumb=100x100 or a size the
// field lists), made on first request. Every miss is the same 404.
Result<> FileDownload(core::RequestEvent& e);

}  // namespace kd::apis
