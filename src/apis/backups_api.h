// The backups API: GET /api/backups (list), POST /api/backups (create), POST
// /api/backups/upload, GET /api/backups/{key}?token= (download with a superuser's file token),
// DELETE /api/backups/{key} and POST /api/backups/{key}/restore.
#pragma once

#include "core/app/events.h"

namespace kd::apis {

Result<> BackupsList(core::RequestEvent& e);
Result<> BackupCreate(core::RequestEvent& e);
Result<> BackupUpload(core::RequestEvent& e);
Result<> BackupDownload(core::RequestEvent& e);
Result<> BackupDelete(core::RequestEvent& e);
Result<> BackupRestore(core::RequestEvent& e);

}  // namespace kd::apis
