// The file routes under "/api/files": file tokens for protected files, and downloads.
#pragma once

#include "core/app/events.h"

namespace kd::apis {

// POST /api/files/token: a short-lived token that unlocks the protected files the caller may
// view (401 "Missing auth context." without an authenticated record).
Result<> FileToken(core::RequestEvent& e);

}  // namespace kd::apis
