/*
 * Issues file tokens and serves the files of records, with thumbnails made on demand. FileDownload
 * finds the record and the field that lists the file, checks access if the field is protected,
 * settles the storage path, swaps in a thumbnail if one was asked for, and serves the result
 * through a hook. A token from FileToken comes back in the query of a protected download.
 * Concurrent downloads share one ThumbMaker, which limits the work and joins requests for the same
 * thumbnail.
 */
#include "apis/files_api.h"

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/collections/collection.h"
#include "core/collections/view_file.h"
#include "core/fields/field_file.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "core/records/record_tokens.h"
#include "tools/filesystem/blob.h"
#include "tools/filesystem/filesystem.h"
#include "tools/logger/logger.h"

namespace kd::apis {

namespace {

constexpr char kDefaultThumbSize[] = "100x100";
// Other content types are served as the original even when a thumbnail is asked for.
constexpr std::string_view kThumbTypes[] = {"image/png", "image/jpg", "image/jpeg", "image/gif"};

// atoi gives 0 for text that is no number, so unset, malformed, zero and negative values all end
// in the fallback.
int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value >= 1 ? value : fallback;
}

// Thumbnail generation: one at a time per thumbnail (concurrent requests wait for it), and at
// most KD_THUMBS_MAX_WORKERS at once, each waiting at most KD_THUMBS_MAX_WAIT seconds for its
// turn.
class ThumbMaker {
 public:
  static ThumbMaker& Get() {
    // Created on first use, so later changes to the environment have no effect.
    // hardware_concurrency may return 0, and the + 2 then still leaves two workers.
    static ThumbMaker maker(
        EnvInt("KD_THUMBS_MAX_WORKERS", static_cast<int>(std::thread::hardware_concurrency()) + 2),
        std::chrono::seconds(EnvInt("KD_THUMBS_MAX_WAIT", 60)));
    return maker;
  }

  // The first caller for a key registers a future in running_ and does the work; callers arriving
  // meanwhile find that future and take its result, a failure included. Key must therefore
  // identify both the original and the size.
  Result<> Make(filesystem::System& storage, const std::string& original, const std::string& key,
                const std::string& size) {
    std::shared_future<Result<>> result;
    std::promise<Result<>> promise;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(key);
      if (it == running_.end()) {
        result = promise.get_future().share();
        running_.emplace(key, result);
        mine = true;
      } else {
        result = it->second;
      }
    }
    // Waits outside mu_ and without a worker slot, so waiters hold up neither other thumbnails nor
    // the maker.
    if (!mine) return result.get();
    const bool acquired = Acquire();
    Result<> made = acquired ? storage.CreateThumb(original, key, size)
                             : Result<>(Fail("timed out waiting for a thumbnail worker"));
    if (acquired) Release();
    // Set before the key is erased, so a caller that still finds the entry gets a finished result.
    // Once erased, a failed thumbnail can be tried again.
    promise.set_value(made);
    std::lock_guard lock(mu_);
    running_.erase(key);
    return made;
  }

 private:
  ThumbMaker(int workers, std::chrono::seconds wait) : free_(workers), wait_(wait) {}

  bool Acquire() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wakeups and a slot freed before the wait began. False means
    // the time ran out with no slot taken, so Make must not call Release.
    if (!freed_.wait_for(lock, wait_, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // One slot was freed, so waking one waiter is enough.
    freed_.notify_one();
  }

  std::mutex mu_;  // guards running_ and free_
  std::condition_variable freed_;
  std::map<std::string, std::shared_future<Result<>>> running_;
  int free_;
  const std::chrono::seconds wait_;
};

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Result<> FileToken(core::RequestEvent& e) {
  if (!e.auth) return Fail(e.UnauthorizedError("Missing auth context."));
  auto token = e.auth->NewFileToken();
  if (!token) return Fail(e.InternalServerError("Failed to generate file token", token.error()));
  core::FileTokenRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = e.auth->Collection();
  event.record = e.auth;
  event.token = std::move(*token);
  // The answer takes the token from the event, so a hook that replaces it changes what the client
  // gets.
  return e.app.OnFileTokenRequest().Trigger(event, [](core::FileTokenRequestEvent& ev) {
    return ev.JSON(200, boost::json::object{{"token", ev.token}});
  });
}

Result<> FileDownload(core::RequestEvent& e) {
  auto collection = e.app.FindCachedCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!collection) return Fail(e.NotFoundError("", collection.error()));
  const std::string_view record_id = e.Request->PathValue("recordId");
  if (record_id.empty()) return Fail(e.NotFoundError());
  auto record = e.app.FindRecordById(*collection, record_id);
  if (!record) return Fail(e.NotFoundError("", record.error()));
  const std::string filename(e.Request->PathValue("filename"));

  std::shared_ptr<core::FileField> field;
  // The name must be listed in a file field of this record, which ties the storage path to a
  // stored name. The first field listing it supplies the thumbnail sizes and the protection.
  for (const auto& f : (*collection)->Fields.All()) {
    auto file_field = std::dynamic_pointer_cast<core::FileField>(f);
    if (file_field && Contains((*record)->GetStringSlice(f->GetName()), filename)) {
      field = std::move(file_field);
      break;
    }
  }
  if (!field) return Fail(e.NotFoundError());

  if (field->Protected) {
    auto info = e.RequestInfo();
    if (!info) return Fail(e.InternalServerError("Failed to load request info", info.error()));
    // A clone, so the changes below don't reach the request info that other code may read from e.
    auto file_info = std::make_shared<core::RequestInfo>((*info)->Clone());
    file_info->Context = "protectedFile";
    // The request's own login is dropped: for a protected file only the file token in the query
    // counts. With a missing or invalid token Auth stays null, and the view rule is checked
    // without a user.
    file_info->Auth = nullptr;
    if (const std::string_view token = e.Request->QueryValue("token"); !token.empty()) {
      if (auto auth = e.app.FindAuthRecordByToken(token, {core::kTokenTypeFile})) {
        file_info->Auth = std::move(*auth);
      }
    }
    auto allowed = e.app.CanAccessRecord(**record, file_info, (*collection)->ViewRule);
    // A failed check and a refusal both answer 404, so the client can't tell them from a missing
    // file.
    if (!allowed || !*allowed) {
      return Fail(e.NotFoundError("", Error("insufficient permissions to access the file resource")));
    }
  }

  std::string folder = (*record)->BaseFilesPath();
  if ((*collection)->IsView()) {
    auto source = core::FindRecordByViewFile(e.app, (*collection)->Id, field->GetName(), filename);
    if (!source) {
      return Fail(e.NotFoundError(
          "", source.error().Wrap("failed to fetch view file field record")));
    }
    // A view's files are stored with the record they come from, so the folder is that record's.
    folder = (*source)->BaseFilesPath();
  }

  auto storage = core::NewFilesystem(e.app);
  if (!storage) {
    return Fail(e.InternalServerError("Filesystem initialization failure.", storage.error()));
  }
  (*storage)->SetContext(e.Request->context);
  std::string served_path = folder + "/" + filename;
  std::string served_name = filename;

  const std::string thumb(e.Request->QueryValue("thumb"));
  // A size that is neither the default nor listed by the field is ignored, and the original is
  // served.
  if (!thumb.empty() && (thumb == kDefaultThumbSize || Contains(field->Thumbs, thumb))) {
    auto attributes = (*storage)->Attributes(served_path);
    if (!attributes) return Fail(e.NotFoundError("", attributes.error()));
    bool image = false;
    for (auto type : kThumbTypes) image = image || attributes->content_type == type;
    if (image) {
      const std::string thumb_name = thumb + "_" + filename;
      // "photo.png" at 100x100 is kept as "thumbs_photo.png/100x100_photo.png" in the record's
      // folder.
      const std::string thumb_key = folder + "/thumbs_" + filename + "/" + thumb_name;
      auto exists = (*storage)->Exists(thumb_key);
      // A failed existence check counts as missing, so the thumbnail is made again.
      Result<> made = exists && *exists ? Result<>()
                                        : ThumbMaker::Get().Make(**storage, served_path, thumb_key, thumb);
      if (made) {
        served_path = thumb_key;
        served_name = thumb_name;
      } else {
        // Not fatal: served_path and served_name still name the original.
        e.app.Logger().Warn("Fallback to original - failed to create thumb " + thumb_name,
                            {{"error", made.error().Message()},
                             {"original", served_path},
                             {"thumb", thumb_key}});
      }
    }
  }

  // With this header present, browsers could refuse to show the file in a frame.
  e.Response->Header().Del("X-Frame-Options");

  core::FileDownloadRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = *record;
  event.file_field = field;
  event.served_path = std::move(served_path);
  event.served_name = std::move(served_name);
  auto& system = **storage;
  // The result is kept rather than returned at once, because the storage must stay open while
  // serving and be closed after success and failure alike. Path and name are read from the event,
  // so hooks can redirect the download.
  auto served = e.app.OnFileDownloadRequest().Trigger(
      event, [&system](core::FileDownloadRequestEvent& ev) -> Result<> {
        if (auto r = system.Serve(*ev.Response, *ev.Request, ev.served_path, ev.served_name); !r) {
          return Fail(ev.NotFoundError("", r.error()));
        }
        return {};
      });
  (void)system.Close();
  return served;
}

}  // namespace kd::apis
