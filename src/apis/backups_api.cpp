// The backups API under /api/backups (superusers): list, create, upload, download (with a
// superuser's file token), delete and restore. Every backup name that comes from a request is
// checked against the name pattern before it reaches the storage.
#include "apis/backups_api.h"

#include <re2/re2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <thread>

#include "apis/record_helpers.h"
#include "apis/request_body.h"
#include "core/app/backups.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/sniff.h"
#include "tools/http/multipart.h"
#include "tools/logger/logger.h"
#include "tools/routine/routine.h"
#include "tools/strings/strings.h"
#include "tools/types/datetime.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

namespace json = boost::json;
namespace fs = filesystem;

// Bounds the quick storage calls: listing, deleting and the existence check before a restore.
constexpr auto kShortDeadline = std::chrono::seconds(30);
// Bounds the work that moves a whole archive: a download, and the restore that runs in the
// background.
constexpr auto kLongDeadline = std::chrono::minutes(10);
// Counted in code points, and checked apart from the name pattern, which sets no upper length.
constexpr int64_t kMaxNameLength = 150;
constexpr char kLoadFailed[] = "Failed to load backups filesystem.";

// The names a client may give, and the names of the automatic backups.
bool IsBackupName(std::string_view name, bool allow_auto) {
  // Compiled once. The only dot allowed is the one in ".zip" and slashes never match, so a name
  // cannot point into another folder: "db_1.zip" passes, "../db.zip" and "Db.zip" do not.
  static const RE2 pattern(R"(^[a-z0-9_-]+\.zip$)");
  // Only the part after the prefix has to match, so the prefix may hold characters the pattern
  // refuses, but a name still needs at least one character before ".zip" once it is cut off.
  if (allow_auto && name.starts_with(core::kAutoBackupPrefix)) {
    name.remove_prefix(std::string_view(core::kAutoBackupPrefix).size());
  }
  return RE2::FullMatch(name, pattern);
}

// Derived from the request's context, so the timeout comes on top of whatever already ends the
// request.
ContextPtr Deadline(const core::RequestEvent& e, std::chrono::seconds timeout) {
  return Context::WithTimeout(e.Request->ContextOrBackground(), timeout);
}

// The backups storage bound to a context, or the answer when it cannot be opened.
Result<std::unique_ptr<fs::System>> OpenStorage(core::RequestEvent& e, const ContextPtr& ctx,
                                               int failure_status) {
  auto storage = core::NewBackupsFilesystem(e.app);
  // Any status other than 400 gives the internal error answer. On success the caller has to close
  // the storage.
  if (!storage) {
    return Fail(failure_status == 400 ? e.BadRequestError(kLoadFailed, storage.error())
                                      : e.InternalServerError(kLoadFailed, storage.error()));
  }
  (*storage)->SetContext(ctx);
  return storage;
}

bool BackupExists(fs::System& storage, std::string_view key) {
  auto exists = storage.Exists(key);
  return !exists || *exists;  // a check that fails counts as existing
}

validation::FieldError NameExists(std::string_view message) {
  return {"validation_backup_name_exists", std::string(message)};
}

}  // namespace

Result<> BackupsList(core::RequestEvent& e) {
  auto storage = OpenStorage(e, Deadline(e, kShortDeadline), 400);
  if (!storage) return Fail(storage.error());
  // The storage is closed before the result is looked at, so the error path and the normal path
  // both release it.
  auto items = (*storage)->List("");
  (void)(*storage)->Close();
  if (!items) {
    return Fail(e.BadRequestError(
        "Failed to retrieve backup items. Raw error: \n" + items.error().Message(), items.error()));
  }
  json::array out;
  for (const auto& item : *items) {
    if (item.is_dir) continue;
    out.push_back(json::object{{"modified", types::DateTime(item.mod_time).String()},
                               {"key", item.key},
                               {"size", item.size}});
  }
  return e.JSON(200, out);
}

Result<> BackupCreate(core::RequestEvent& e) {
  // Turns the request away before its body is read while a backup or restore is registered in the
  // store. The key is only read here, not set.
  if (e.app.Store().Has(core::kActiveBackupKey)) {
    return Fail(e.BadRequestError(
        "Try again later - another backup/restore process has already been started"));
  }
  std::string name;
  BodyFields body;
  body.Text("name", &name);
  if (auto r = ReadBody(e, body); !r) return r;

  validation::Collector errors;
  // An empty name skips every check and is handed to CreateBackup as it is.
  if (!name.empty()) {
    // The checks run from cheap to costly and stop at the first failure, so the storage is opened
    // only for a well-formed name and the field gets at most one error.
    if (strings::CountCodePoints(name) > kMaxNameLength) {
      errors.Add("name", validation::LengthOutOfRange(1, kMaxNameLength));
    } else if (!IsBackupName(name, false)) {
      errors.Add("name", validation::MatchInvalid());
    } else {
      auto storage = core::NewBackupsFilesystem(e.app);
      // A storage that cannot be opened is reported as a name error too, which is why the message
      // covers both cases.
      if (!storage || BackupExists(**storage, name)) {
        errors.Add("name", NameExists("The backup file name is invalid or already exists."));
      }
      if (storage) (void)(*storage)->Close();
    }
  }
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  // Runs under the background context, so a client that disconnects does not cancel a backup
  // halfway.
  if (auto r = core::CreateBackup(e.app, Context::Background(), name); !r) {
    return Fail(e.BadRequestError("Failed to create backup.", r.error()));
  }
  return e.NoContent(204);
}

Result<> BackupUpload(core::RequestEvent& e) {
  // Opened without the helper because an upload gets no extra deadline here: it is bound to the
  // request's context alone.
  auto storage = core::NewBackupsFilesystem(e.app);
  if (!storage) return Fail(storage.error());
  (*storage)->SetContext(e.Request->ContextOrBackground());
  // Closes the storage on every return below. It keeps a reference, so it must be declared after
  // storage in order to be destroyed first.
  struct CloseStorage {
    fs::System& s;
    ~CloseStorage() { (void)s.Close(); }
  } close_storage{**storage};

  validation::Collector errors;
  std::shared_ptr<const http::FileHeader> file;
  // Only the first uploaded file is used; further ones are ignored.
  if (auto files = e.FindUploadedFiles("file"); files && !files->empty()) file = files->front();
  if (!file) {
    errors.Add("file", validation::Required());
  } else {
    auto reader = file->Open();
    // The type is detected from the file's content, not taken from its name. A file that cannot be
    // opened is folded into the same result, so both failures give the same error.
    auto type = reader ? fs::DetectMimeType(**reader) : Result<fs::MimeType>(Fail(reader.error()));
    if (!type) {
      errors.Add("file", validation::FieldError{
                             "validation_invalid_mime_type",
                             "Failed to upload \"" + file->filename + "\" due to unsupported file type."});
    } else if (!type->Is("application/zip")) {
      errors.Add("file", validation::FieldError{
                             "validation_invalid_mime_type",
                             "\"" + file->filename + "\" mime type must be one of: application/zip."});
    } else if (!IsBackupName(file->filename, false)) {
      // With false the automatic prefix is not cut off, so the whole file name has to match the
      // pattern.
      errors.Add("file", validation::MatchInvalid());
    } else if (BackupExists(**storage, file->filename)) {
      errors.Add("file", NameExists("Backup file with the specified name already exists."));
    }
  }
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  // The client's file name becomes the storage key, which is why it has to pass the checks above
  // first.
  if (auto r = (*storage)->UploadMultipart(*file, file->filename); !r) {
    return Fail(e.BadRequestError("Failed to upload backup.", r.error()));
  }
  return e.NoContent(204);
}

Result<> BackupDownload(core::RequestEvent& e) {
  // A missing token becomes an empty string and is left to the lookup to judge.
  const std::string token = [&] {
    const auto& query = e.Request->Query();
    auto it = query.find("token");
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
  }();
  // A failed lookup and a valid token of another collection get the same answer, so the caller
  // cannot tell them apart.
  auto holder = e.app.FindAuthRecordByToken(token, {"file"});
  if (!holder || !(*holder)->Collection() ||
      (*holder)->Collection()->Name != core::kSuperusersCollectionName) {
    return Fail(e.ForbiddenError("Insufficient permissions to access the resource."));
  }
  const std::string key(e.Request->PathValue("key"));
  // Automatic backups can be downloaded too, hence true. A malformed name is answered as not found
  // before the storage is opened.
  if (!IsBackupName(key, true)) return Fail(e.NotFoundError());
  auto storage = OpenStorage(e, Deadline(e, kLongDeadline), 500);
  if (!storage) return Fail(storage.error());
  auto served = (*storage)->Serve(*e.Response, *e.Request, key, key);
  (void)(*storage)->Close();
  return served;
}

Result<> BackupDelete(core::RequestEvent& e) {
  auto storage = OpenStorage(e, Deadline(e, kShortDeadline), 500);
  if (!storage) return Fail(storage.error());
  struct CloseStorage {
    fs::System& s;
    ~CloseStorage() { (void)s.Close(); }
  } close_storage{**storage};
  const std::string key(e.Request->PathValue("key"));
  const std::any active = e.app.Store().Get(core::kActiveBackupKey);
  // The pointer form of any_cast gives null when the store holds no string under the key, instead
  // of throwing. Only the backup in use is refused; others can be deleted meanwhile.
  if (const auto* name = std::any_cast<std::string>(&active); name && !key.empty() && *name == key) {
    return Fail(e.BadRequestError("The backup is currently being used and cannot be deleted."));
  }
  // A malformed name becomes an ordinary error without reaching Delete, so it shares the answer
  // below.
  Result<> deleted = IsBackupName(key, true) ? (*storage)->Delete(key)
                                             : Result<>(Fail("invalid backup name"));
  if (!deleted) {
    return Fail(e.BadRequestError(
        "Invalid or already deleted backup file. Raw error: \n" + deleted.error().Message(),
        deleted.error()));
  }
  return e.NoContent(204);
}

Result<> BackupRestore(core::RequestEvent& e) {
  if (e.app.Store().Has(core::kActiveBackupKey)) {
    return Fail(e.BadRequestError(
        "Try again later - another backup/restore process has already been started."));
  }
  auto storage = OpenStorage(e, Deadline(e, kShortDeadline), 500);
  if (!storage) return Fail(storage.error());
  const std::string key(e.Request->PathValue("key"));
  // A malformed name counts as a missing file and the storage is not asked.
  auto exists = IsBackupName(key, true) ? (*storage)->Exists(key) : Result<bool>(false);
  (void)(*storage)->Close();
  if (!exists || !*exists) {
    // The cause is attached only when the check itself failed; for a file that is just missing
    // there is none.
    return Fail(e.BadRequestError("Missing or invalid backup file.",
                                  exists ? std::nullopt : std::optional<Error>(exists.error())));
  }
  // The task outlives the request, so it captures a copy of the key and a weak handle to the
  // application, never e itself.
  routine::FireAndForget([weak = e.app.Weak(), key] {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // lets the answer reach the client
    auto app = weak.Lock();
    if (!app) return;
    // The request is over by now, so the deadline hangs on the background context.
    auto ctx = Context::WithTimeout(Context::Background(), kLongDeadline);
    // The client already has its 204, so a failure can only be logged.
    if (auto r = core::RestoreBackup(*app, ctx, key); !r) {
      app->Logger().Error("Failed to restore backup", {{"key", key}, {"error", r.error().Message()}});
    }
  });
  return e.NoContent(204);
}

}  // namespace kd::apis
