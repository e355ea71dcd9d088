/*
 * Holds the values of a file field and keeps storage in step with the record's row. A new upload
 * waits in a process-wide table, and the record carries a JSON object with its handle until the
 * save replaces it with a plain file name. Validation reads the waiting file through the handle;
 * the save stores the files first, then runs the database write, and notes in internal record
 * entries which names are new and which were dropped. After the commit the dropped files are
 * deleted, after a failure the new ones. Separate functions remove a deleted model's folder and
 * files that no record names.
 */
#include "core/fields/field_file.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/db/model.h"
#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "core/settings/settings.h"
#include "tools/filesystem/file.h"
#include "tools/filesystem/filesystem.h"
#include "tools/filesystem/sniff.h"
#include "tools/logger/logger.h"
#include "tools/routine/routine.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"

namespace kd::core {

namespace json = boost::json;

namespace {

// Marks a JSON object as an upload; its value is the handle under which PendingUploads keeps the
// file.
constexpr char kUploadKey[] = "@kdFile";
// With the field's name appended, the record entry listing files stored by saves whose commit is
// still open. AfterFailure deletes these files.
constexpr char kUploadedPrefix[] = "@kdInternal_uploadedFilesPrefix_";
// With the field's name appended, the record entry listing names the value dropped. Their files
// must outlive the transaction, because a rollback brings back the row that names them.
constexpr char kDeletedPrefix[] = "@kdInternal_deletedFilesPrefix_";
// An upload whose record is saved later than this may be gone, and then FindUpload returns null.
constexpr auto kUploadLifetime = std::chrono::hours(1);

// The uploads of the process that records carry but have not stored yet.
class PendingUploads {
 public:
  static PendingUploads& Get() {
    static PendingUploads instance;
    return instance;
  }

  // Keeps a share of the file and returns the random handle that finds it again.
  std::string Add(std::shared_ptr<const filesystem::File> file) {
    std::string handle = security::RandomString(24);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // Uploads of records that were never saved are forgotten after a while.
    if (++adds_ % 256 == 0) {
      // Runs on adds 256, 512 and so on, so an expired entry can stay until the next sweep. The
      // steady clock keeps changes of the wall clock from ageing entries.
      std::erase_if(uploads_,
                    [&](const auto& entry) { return now - entry.second.added > kUploadLifetime; });
    }
    uploads_[handle] = {std::move(file), now};
    return handle;
  }
  // The returned share keeps the file alive for the caller even if another thread removes the
  // entry meanwhile.
  std::shared_ptr<const filesystem::File> Find(const std::string& handle) const {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(handle);
    return it == uploads_.end() ? nullptr : it->second.file;
  }
  void Remove(const std::string& handle) {
    std::lock_guard lock(mu_);
    uploads_.erase(handle);
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return uploads_.size();
  }
  // Takes the lock once for the whole batch. Handles already removed are ignored, so it may run
  // after Upload has forgotten some of them.
  void Remove(const std::vector<std::string>& handles) {
    std::lock_guard lock(mu_);
    for (const auto& handle : handles) uploads_.erase(handle);
  }

 private:
  struct Entry {
    std::shared_ptr<const filesystem::File> file;
    std::chrono::steady_clock::time_point added;
  };
  mutable std::mutex mu_;  // guards uploads_ and adds_
  std::unordered_map<std::string, Entry> uploads_;
  uint64_t adds_ = 0;
};

// Tests the key alone: the handle may still be of the wrong kind or no longer known, which
// FindUpload checks.
bool IsUpload(const json::value& v) { return v.is_object() && v.as_object().contains(kUploadKey); }

// A text is its own name and an upload gives its "name" key. Other values give "", which Entries
// takes as a reason to drop them.
std::string EntryName(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (IsUpload(v)) {
    const auto* name = v.as_object().if_contains("name");
    if (name && name->is_string()) return std::string(name->get_string());
  }
  return "";
}

// Called once the file is stored with its record, to release the table's share before the lifetime
// ends.
void ForgetUpload(const json::value& entry) {
  if (!IsUpload(entry)) return;
  const auto& handle = entry.as_object().at(kUploadKey);
  if (handle.is_string()) PendingUploads::Get().Remove(std::string(handle.get_string()));
}

// The entries of a raw value: uploads and names, unique by name, the first kept.
std::vector<json::value> Entries(const json::value& raw) {
  std::vector<json::value> out;
  // Compares by name across both kinds: the text "a.png" followed by an upload named "a.png"
  // leaves just the text.
  auto add = [&out](json::value entry) {
    const std::string name = EntryName(entry);
    if (name.empty()) return;
    for (const auto& e : out) {
      if (EntryName(e) == name) return;
    }
    out.push_back(std::move(entry));
  };
  // Must come before the last branch, which would treat the upload's object as a source of plain
  // texts.
  if (IsUpload(raw)) {
    add(raw);
  } else if (raw.is_array()) {
    for (const auto& item : raw.get_array()) {
      if (IsUpload(item) || item.is_string()) {
        add(item);
        continue;
      }
      // An item that is neither text nor upload counts only if it holds exactly one entry: [["a",
      // "b"], ["c"]] gives just "c".
      auto nested = Entries(item);
      if (nested.size() == 1) add(std::move(nested.front()));
    }
  } else {
    for (auto& name : ToUniqueTextList(raw)) add(json::value(name));
  }
  return out;
}

// The shape a record keeps: an array for a multiple field, even when empty, else the last entry or
// "". For a single field ["a.png", "b.png"] becomes "b.png", so the order built by the setters
// decides which file wins.
json::value Normalized(std::vector<json::value> entries, bool multiple) {
  if (!multiple) return entries.empty() ? json::value("") : std::move(entries.back());
  json::array out;
  for (auto& e : entries) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> Names(const std::vector<json::value>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(EntryName(e));
  return names;
}

// Anything but an array reads as an empty list, so setting the entry to null clears it.
std::vector<std::string> InternalList(const Record& record, const std::string& key) {
  std::vector<std::string> out;
  const json::value v = record.GetRaw(key);
  if (!v.is_array()) return out;
  for (const auto& item : v.get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

void SetInternalList(Record& record, const std::string& key, const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  record.SetRaw(key, std::move(out));
}

// The field's value in the record as last stored: a fresh read when it was saved before, else
// the record's original values.
std::vector<json::value> LatestStored(const App& app, const Record& record,
                                      const std::string& field) {
  // The row may have changed since this record was loaded, so the database is asked first. If that
  // read fails, the record's original values serve instead.
  if (!record.IsNew() && record.Collection()) {
    if (auto fresh = app.FindRecordById(record.Collection(), record.LastSavedPK())) {
      return Entries((*fresh)->GetRaw(field));
    }
  }
  return Entries(record.OriginalRaw(field));
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Shared by three failures: an upload no longer in the table, content whose type cannot be
// detected, and a type that is not listed.
validation::FieldError InvalidMime(std::string message) {
  return {"validation_invalid_mime_type", std::move(message)};
}

// Clean-up often runs after the request has ended. Storage work under a finished context could be
// refused, so a missing or finished one is replaced by the background context.
std::shared_ptr<const Context> UsableContext(const ContextPtr& ctx) {
  if (!ctx || ctx->Done()) return Context::Background();
  return ctx;
}

// The caller owns the returned system and closes it when done.
Result<std::unique_ptr<filesystem::System>> StorageFor(const App& app, const ContextPtr& ctx) {
  auto storage = NewFilesystem(app);
  if (!storage) return Fail(storage.error());
  (*storage)->SetContext(UsableContext(ctx));
  return storage;
}

}  // namespace

// Copies the file into the table and returns its description with the handle added. The entry
// stays registered until it is forgotten, its RequestUploads is destroyed or a sweep finds it
// expired.
json::value UploadEntry(const filesystem::File& file) {
  auto shared = std::make_shared<const filesystem::File>(file);
  json::object entry = file.AsMap();
  entry[kUploadKey] = PendingUploads::Get().Add(std::move(shared));
  return entry;
}

size_t PendingUploadCount() { return PendingUploads::Get().Count(); }

// Handles end with the request, whether or not a record was saved, so entries made here must not
// be used after this object is gone.
RequestUploads::~RequestUploads() { PendingUploads::Get().Remove(handles_); }

// The lock covers just handles_, since PendingUploads has a mutex of its own.
json::value RequestUploads::Entry(const filesystem::File& file) {
  json::value entry = UploadEntry(file);
  std::lock_guard lock(mu_);
  handles_.emplace_back(entry.as_object().at(kUploadKey).as_string());
  return entry;
}

// Null for a value that is no upload, for a handle that is not text and for a handle no longer in
// the table.
std::shared_ptr<const filesystem::File> FindUpload(const json::value& entry) {
  if (!IsUpload(entry)) return nullptr;
  const auto& handle = entry.as_object().at(kUploadKey);
  if (!handle.is_string()) return nullptr;
  return PendingUploads::Get().Find(std::string(handle.get_string()));
}

// Reads the settings on each call, so a switch between S3 and the local folder applies from the
// next call on.
Result<std::unique_ptr<filesystem::System>> NewFilesystem(const App& app) {
  const S3Config s3 = app.Settings()->S3;
  if (s3.Enabled) return filesystem::System::NewS3(S3ClientConfig(s3));
  return filesystem::System::NewLocal(app.DataDir() + "/storage");
}

std::pair<std::vector<std::string>, Result<>> DeleteRecordFiles(filesystem::System& storage,
                                                                const Record& record,
                                                                std::vector<std::string> names) {
  // Without an id there is no record folder to work in, so nothing is deleted and the names come
  // back as remaining.
  if (record.Id.empty()) return {names, Fail("the record doesn't have an id")};
  const std::string folder = record.BaseFilesPath();
  std::vector<std::string> remaining;
  std::vector<Error> failures;
  // Counts down without wrapping below zero: three names give i = 2, 1, 0 and an empty list gives
  // no step. Inserting at the front of remaining restores the given order.
  for (size_t i = names.size(); i-- > 0;) {
    const std::string& name = names[i];
    // A separator could lead the path out of the record's folder. Such names, like empty ones, are
    // skipped and not reported as failures.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) continue;
    auto deleted = storage.Delete(folder + "/" + name);
    // A file that is already gone counts as deleted, so a repeated clean-up succeeds and still
    // removes the thumbnails.
    if (!deleted && !deleted.error().Is(filesystem::ErrNotFound())) {
      failures.push_back(deleted.error().Wrap(fmt::format("file {} (\"{}\")", i, name)));
      remaining.insert(remaining.begin(), name);
      continue;
    }
    for (const auto& e : storage.DeletePrefix(folder + "/thumbs_" + name + "/")) {
      (void)e;  // thumbnails left behind are only wasted space
    }
  }
  if (failures.empty()) return {remaining, {}};
  return {remaining, Fail(Error::Join(std::move(failures)).Wrap("failed to delete all files"))};
}

Result<int> DeleteOrphanFiles(const App& app, std::chrono::seconds min_age) {
  auto collections = app.FindAllCollections();
  if (!collections) return Fail(collections.error());
  auto storage = NewFilesystem(app);
  if (!storage) return Fail(storage.error());
  int deleted = 0;
  // Upload stores a file before the row naming it is written, so a recent file may belong to a
  // save still under way. With a min_age of one hour at 12:00, a file from 11:30 is left alone.
  const auto newest = std::chrono::system_clock::now() - min_age;
  for (const auto& collection : *collections) {
    if (collection->IsView()) continue;
    std::vector<std::string> file_fields;
    for (const auto& f : collection->Fields.All()) {
      if (std::dynamic_pointer_cast<FileField>(f)) file_fields.push_back(f->GetName());
    }
    // A collection without file fields is not listed, so whatever lies in its folder stays.
    if (file_fields.empty()) continue;
    auto objects = (*storage)->List(collection->Id + "/");
    if (!objects) continue;  // nothing stored yet
    // Record id -> the names its file fields hold (null: no such record).
    std::map<std::string, std::optional<std::vector<std::string>>> owners;
    for (const auto& object : *objects) {
      if (object.is_dir || object.mod_time > newest) continue;
      // "<collection id>/<record id>/<name>"; thumbnails lie one level deeper.
      const std::string rest = object.key.substr(collection->Id.size() + 1);
      // For "c1/r1/a.png" in collection "c1" the rest is "r1/a.png", giving record "r1" and name
      // "a.png". A second slash, as in "r1/thumbs_a.png/x", means a thumbnail, which goes together
      // with its file below.
      const size_t slash = rest.find('/');
      if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) continue;
      const std::string record_id = rest.substr(0, slash);
      const std::string name = rest.substr(slash + 1);
      auto [it, added] = owners.try_emplace(record_id);
      if (added) {
        if (auto record = app.FindRecordById(collection, record_id)) {
          std::vector<std::string> names;
          for (const auto& field : file_fields) {
            for (auto& n : (*record)->GetStringSlice(field)) names.push_back(std::move(n));
          }
          it->second = std::move(names);
        } else if (!record.error().Is(ErrNoRows())) {
          continue;  // unknown: keep the file
        }
      }
      if (it->second &&
          std::find(it->second->begin(), it->second->end(), name) != it->second->end()) {
        continue;
      }
      // A failed delete is not counted and leaves the thumbnails with their file.
      if ((*storage)->Delete(object.key)) {
        ++deleted;
        (void)(*storage)->DeletePrefix(collection->Id + "/" + record_id + "/thumbs_" + name + "/");
      }
    }
  }
  (void)(*storage)->Close();
  return deleted;
}

void RegisterFileHooks(const App& app) {
  app.OnModelAfterDeleteSuccess().Bind(
      {[](ModelEvent& e) -> Result<> {
         const auto* owner = dynamic_cast<const FilesManager*>(e.model.get());
         const std::string folder = owner ? owner->BaseFilesPath() : "";
         // Models that manage no files end up with an empty folder here. Without this check the
         // prefix would be just "/".
         if (!folder.empty()) {
           // The task may outlive the event, so it captures the app and the prefix by value. The
           // closing slash keeps a delete of record "r1" from matching the folder of "r10".
           routine::FireAndForget(
               [app = e.app, prefix = folder + "/"] {
                 auto storage = NewFilesystem(app);
                 if (!storage) return;
                 auto failures = (*storage)->DeletePrefix(prefix);
                 (void)(*storage)->Close();
                 if (failures.empty()) return;
                 app.Logger().Error(
                     "Failed to delete storage prefix (non critical error; usually could happen "
                     "because of S3 api limits)",
                     {{"prefix", prefix},
                      {"error", Error::Join(std::move(failures))
                                    .Wrap("failed to delete the files at " + prefix)
                                    .Message()}});
               },
               &e.app.BackgroundTasks());
         }
         // Continues without waiting for the background task, so a storage failure is logged but
         // does not fail the delete.
         return e.Next();
       },
       "__kdFilesManagerDelete__", -99});
}

// ---- the field

std::string FileField::ColumnType(const App&) const {
  // The defaults match what Normalized gives for no files, so an empty field reads the same from
  // either side.
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

// Uploads stay objects with their handles here, because validation and Upload still need the files
// behind them.
Result<json::value> FileField::PrepareValue(const Record&, const json::value& raw) const {
  return Normalized(Entries(raw), IsMultiple());
}

// The row gets names alone: "a.png" and an upload named "b.png" are written as ["a.png", "b.png"].
// This conversion is needed because the record still holds the upload objects while the write
// runs.
Result<json::value> FileField::DriverValue(const Record& record) const {
  auto names = Names(record.VisitRaw(GetName(), Entries));
  std::vector<json::value> entries(names.begin(), names.end());
  return Normalized(std::move(entries), IsMultiple());
}

SetterFunc FileField::FindSetter(std::string_view key) const {
  const std::string& name = GetName();
  const bool multiple = IsMultiple();
  using List = std::vector<json::value>;
  // Builds a setter from a function that combines the current entries with the given ones. Name
  // and multiplicity are copied, so the setter does not refer back to the field object.
  auto setter = [name, multiple](auto combine) -> SetterFunc {
    return [name, multiple, combine](Record& record, const json::value& raw) {
      record.SetRaw(name,
                    Normalized(combine(Entries(record.GetRaw(name)), Entries(raw)), multiple));
    };
  };
  if (key == name) return setter([](List, List given) { return given; });
  // Puts the given files first. In a single field the last entry wins, so with "a.png" present,
  // adding "b.png" this way keeps "a.png".
  if (KeyIs(key, "+", name)) {
    return setter([](List current, List given) {
      given.insert(given.end(), current.begin(), current.end());
      return given;
    });
  }
  // Puts the given files last, so in a single field "b.png" replaces "a.png".
  if (KeyIs(key, name, "+")) {
    return setter([](List current, List given) {
      current.insert(current.end(), given.begin(), given.end());
      return current;
    });
  }
  // Removes by name, so a text also takes out a pending upload of that name. Names not present are
  // ignored.
  if (KeyIs(key, name, "-")) {
    return setter([](List current, List given) {
      const auto removed = Names(given);
      std::erase_if(current, [&](const json::value& e) {
        return std::find(removed.begin(), removed.end(), EntryName(e)) != removed.end();
      });
      return current;
    });
  }
  return nullptr;
}

GetterFunc FileField::FindGetter(std::string_view key) const {
  const std::string& name = GetName();
  const bool legacy = KeyIs(key, name, ":uploaded");
  if (!legacy && !KeyIs(key, name, ":unsaved")) return nullptr;
  // Returns an array for single fields too. After a successful save it is empty, since Upload has
  // turned the objects into names.
  return [name, legacy](const Record& record) -> json::value {
    if (legacy)
      std::fprintf(stderr, "[file field getter] please replace :uploaded with :unsaved\n");
    json::array out;
    for (auto& e : Entries(record.GetRaw(name))) {
      if (IsUpload(e)) out.push_back(std::move(e));
    }
    return out;
  };
}

int64_t FileField::CalculateMaxBodySize() const {
  // Saturates: a wrapped product could turn the body limit negative and so switch it off.
  int64_t total = 0;
  // A size of 5242880 bytes and 3 files give 15728640.
  if (__builtin_mul_overflow(EffectiveMaxSize(), EffectiveMaxSelect(), &total)) {
    return std::numeric_limits<int64_t>::max();
  }
  return total;
}

json::value FileField::UploadValue(const std::shared_ptr<const http::FileHeader>& header,
                                   RequestUploads& uploads) const {
  auto file = filesystem::NewFileFromMultipart(header);
  // A file that cannot be taken from the request becomes null in the submitted data instead of an
  // error.
  if (!file) return json::value(nullptr);
  return uploads.Entry(*file);
}

Result<> FileField::ValidateValue(const ContextPtr&, const App& app, const Record& record) const {
  const auto entries = record.VisitRaw(GetName(), Entries);
  if (entries.empty()) {
    if (Required) return Fail(validation::Required().ToError());
    return {};
  }
  // A plain name is accepted if the stored record already has it; a new file has to arrive as an
  // upload. Otherwise a record could name files it was never given.
  const auto stored = Names(LatestStored(app, record, GetName()));
  std::string invalid;
  for (const auto& e : entries) {
    if (!e.is_string()) continue;
    const std::string name(e.get_string());
    if (std::find(stored.begin(), stored.end(), name) != stored.end()) continue;
    if (!invalid.empty()) invalid += ", ";
    // Cuts each name to 250 bytes, so that long input does not swell the message.
    invalid += name.substr(0, 250);
  }
  if (!invalid.empty()) {
    return Fail(validation::FieldError{
        "validation_invalid_file",
        "Invalid new files: {{.invalidFiles}}.",
        {{"invalidFiles",
          invalid}}}.ToError());
  }
  if (static_cast<int64_t>(entries.size()) > EffectiveMaxSelect()) {
    return Fail(validation::FieldError{"validation_too_many_files",
                                       "The maximum allowed files is {{.maxSelect}}",
                                       {{"maxSelect", std::to_string(EffectiveMaxSelect())}}}
                    .ToError());
  }
  // The name becomes part of the storage path, so separators and a leading dot are refused, and at
  // least two characters are needed: "a.png" passes, ".env" and "a/b" do not.
  static const re2::RE2 kNamePattern(R"(^[^\./\\][^/\\]+$)");
  for (const auto& e : entries) {
    // Stored files skip the checks below, so a record with older files can still be saved after
    // the size or type rules were tightened.
    if (!IsUpload(e)) continue;
    const std::string name = EntryName(e);
    const int64_t length = strings::CountCodePoints(name);
    if (length < 1 || length > 150) {
      return Fail(validation::LengthOutOfRange(1, 150).ToError());
    }
    if (!re2::RE2::FullMatch(name, kNamePattern)) {
      return Fail(validation::MatchInvalid().ToError());
    }
    auto file = FindUpload(e);
    if (!file)
      return Fail(
          InvalidMime(fmt::format("Failed to upload \"{}\" due to unsupported file type.", name))
              .ToError());
    if (file->size > EffectiveMaxSize()) {
      return Fail(validation::FieldError{
          "validation_file_size_limit",
          "Failed to upload {{.file}} - the maximum allowed file size is {{.maxSize}} bytes.",
          {{"file", file->original_name}, {"maxSize", std::to_string(EffectiveMaxSize())}}}
                      .ToError());
    }
    // An empty list puts no limit on the type.
    if (MimeTypes.empty()) continue;
    // The type is detected from the content, not taken from the file's name or the request.
    auto opened = file->reader
                      ? file->reader->Open()
                      : Result<std::unique_ptr<filesystem::ReadSeekCloser>>(Fail("no content"));
    Result<filesystem::MimeType> type = opened ? filesystem::DetectMimeType(**opened)
                                               : Result<filesystem::MimeType>(Fail(opened.error()));
    if (opened) (void)(*opened)->Close();
    if (!type) {
      return Fail(InvalidMime(fmt::format("Failed to upload \"{}\" due to unsupported file type.",
                                          file->original_name))
                      .ToError());
    }
    bool allowed = false;
    for (const auto& listed : MimeTypes) allowed = allowed || type->Is(listed);
    if (!allowed) {
      std::string list;
      for (const auto& m : MimeTypes) list += (list.empty() ? "" : ", ") + m;
      return Fail(InvalidMime(fmt::format("\"{}\" mime type must be one of: {}.", type->type, list))
                      .ToError());
    }
  }
  return {};
}

Result<> FileField::ValidateSettings(const ContextPtr&, const App&, const Collection&) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  constexpr int64_t kMaxSafeInteger = 9007199254740991;
  // Zero passes for both limits; the upper bound is 2^53 - 1, up to which a double holds whole
  // numbers exactly.
  if (MaxSelect < 0 || MaxSelect > kMaxSafeInteger) {
    errors.Add("maxSelect", validation::LengthOutOfRange(0, kMaxSafeInteger));
  }
  if (MaxSize < 0 || MaxSize > kMaxSafeInteger) {
    errors.Add("maxSize", validation::LengthOutOfRange(0, kMaxSafeInteger));
  }
  // Width, "x", height and an optional t, b or f: "100x50t" and "0x50" pass, "100" does not.
  static const re2::RE2 kThumbPattern(R"(^(\d+)x(\d+)(t|b|f)?$)");
  for (size_t i = 0; i < Thumbs.size(); ++i) {
    const std::string& thumb = Thumbs[i];
    // Tested before the pattern, which these texts would match. The error is filed under the
    // item's index in the list.
    if (thumb == "0x0" || thumb == "0x0t" || thumb == "0x0b" || thumb == "0x0f") {
      errors.AddInside("thumbs", std::to_string(i), validation::NotInInvalid());
    } else if (!re2::RE2::FullMatch(thumb, kThumbPattern)) {
      errors.AddInside("thumbs", std::to_string(i), validation::MatchInvalid());
    }
  }
  return errors.Finish();
}

void FileField::WriteSettings(json::object& out) const {
  out["maxSelect"] = MaxSelect;
  out["maxSize"] = MaxSize;
  json::array mime;
  for (const auto& m : MimeTypes) mime.emplace_back(m);
  out["mimeTypes"] = std::move(mime);
  json::array thumbs;
  for (const auto& t : Thumbs) thumbs.emplace_back(t);
  out["thumbs"] = std::move(thumbs);
  out["protected"] = Protected;
  out["required"] = Required;
}

Result<> FileField::ReadSettings(const json::object& in) {
  // The list is built before the loop starts, so the six reads all run even if an early one fails.
  // The first error in this order is returned, and by then the other settings may have changed.
  for (auto r :
       {ReadSettingInt(in, "maxSelect", MaxSelect), ReadSettingInt(in, "maxSize", MaxSize),
        ReadSettingTextList(in, "mimeTypes", MimeTypes), ReadSettingTextList(in, "thumbs", Thumbs),
        ReadSettingBool(in, "protected", Protected), ReadSettingBool(in, "required", Required)}) {
    if (!r) return r;
  }
  return {};
}

// ---- storing uploads with the record

Result<> FileField::Intercept(const ContextPtr& ctx, const App& app, Record& record,
                              std::string_view action_name,
                              const std::function<Result<>()>& action) const {
  if (action_name == interceptor::kCreateExecute || action_name == interceptor::kUpdateExecute) {
    return Upload(ctx, app, record, action);
  }
  if (action_name == interceptor::kAfterCreate || action_name == interceptor::kAfterUpdate) {
    // Returns an error if storage cannot be opened, and then the action does not run; failed
    // deletions are just logged.
    if (auto r = AfterCommit(ctx, app, record); !r) return r;
    return action();
  }
  if (action_name == interceptor::kAfterCreateError ||
      action_name == interceptor::kAfterUpdateError) {
    // Inside a transaction the files and the internal lists are left as they are.
    if (!app.IsTransactional()) AfterFailure(ctx, app, record);
    return action();
  }
  // Other steps pass straight through, deletes among them: the files of a deleted record go
  // through the hook in RegisterFileHooks.
  return action();
}

Result<> FileField::Upload(const ContextPtr& ctx, const App& app, Record& record,
                           const std::function<Result<>()>& action) const {
  const std::string& name = GetName();
  // Must be read before action() writes the row; afterwards the stored names would be the new ones
  // and no replaced file would be found.
  const auto before = Names(LatestStored(app, record, name));
  auto entries = record.VisitRaw(name, Entries);
  std::vector<std::shared_ptr<const filesystem::File>> uploads;
  // Looks up every file before storing the first, so a lost upload fails the save while storage is
  // still untouched.
  for (const auto& e : entries) {
    if (!IsUpload(e)) continue;
    auto file = FindUpload(e);
    if (!file)
      return Failf("failed to upload all files: \"{}\": the upload is no longer available",
                   EntryName(e));
    uploads.push_back(std::move(file));
  }

  std::unique_ptr<filesystem::System> storage;
  std::vector<std::string> uploaded;
  if (!uploads.empty()) {
    if (record.Id.empty())
      return Fail("uploading files requires the record to have a valid nonempty id");
    auto opened = StorageFor(app, ctx);
    if (!opened) return Fail(opened.error());
    storage = std::move(*opened);
    for (const auto& file : uploads) {
      auto stored = storage->UploadFile(*file, record.BaseFilesPath() + "/" + file->name);
      if (!stored) {
        // Takes back the files stored earlier in this loop, so a failed save does not leave half
        // of its uploads behind.
        auto [left, cleaned] = DeleteRecordFiles(*storage, record, uploaded);
        Error failure = stored.error().Wrap(fmt::format("\"{}\"", file->name));
        if (!cleaned) failure = Error::Join({failure, cleaned.error()});
        (void)storage->Close();
        return Fail(failure.Wrap("failed to upload all files"));
      }
      uploaded.push_back(file->name);
    }
    (void)storage->Close();
  }

  auto written = action();
  if (!written) {
    if (!uploaded.empty()) {
      // The first system is already closed, and the context may have ended during the write, so a
      // new one is opened.
      auto cleanup = StorageFor(app, ctx);
      if (cleanup) {
        auto [left, cleaned] = DeleteRecordFiles(**cleanup, record, uploaded);
        (void)(*cleanup)->Close();
        if (!cleaned) {
          app.Logger().Warn(
              "Failed to cleanup the new uploaded file after record db write failure",
              {{"error", cleaned.error().Message()}, {"failedToDelete", JoinNames(left)}});
          return Fail(Error::Join({written.error(), cleaned.error()}));
        }
      }
    }
    return written;
  }

  // Stored: the names the new value no longer has are deleted once the transaction committed.
  const auto after = Names(entries);
  // Adds to the list of earlier saves, since several can share one transaction. If the first
  // replaces "a" by "b" and the second "b" by "c", the list holds "a" and "b" when the commit
  // comes.
  auto deleted = InternalList(record, kDeletedPrefix + name);
  for (const auto& old : before) {
    if (std::find(after.begin(), after.end(), old) == after.end()) deleted.push_back(old);
  }
  SetInternalList(record, kDeletedPrefix + name, deleted);
  auto pending = InternalList(record, kUploadedPrefix + name);
  for (const auto& e : entries) {
    if (!IsUpload(e)) continue;
    pending.push_back(EntryName(e));
    // Forgotten only after the write succeeded, so a failed save can be tried again with the same
    // upload.
    ForgetUpload(e);
  }
  SetInternalList(record, kUploadedPrefix + name, pending);
  std::vector<json::value> names(after.begin(), after.end());
  // From here on the record holds plain names, so a later save does not store the same files
  // again.
  record.SetRaw(name, Normalized(std::move(names), IsMultiple()));
  return {};
}

Result<> FileField::AfterCommit(const ContextPtr& ctx, const App& app, Record& record) const {
  const std::string& name = GetName();
  // The commit made these files part of the row, so a later failure must not delete them.
  record.SetRaw(kUploadedPrefix + name, json::value(nullptr));
  const auto current = Names(record.VisitRaw(name, Entries));
  std::vector<std::string> to_delete;
  for (const auto& old : InternalList(record, kDeletedPrefix + name)) {
    // A name dropped by one save and restored by a later one in the same transaction is in use
    // again and keeps its file.
    if (std::find(current.begin(), current.end(), old) == current.end()) to_delete.push_back(old);
  }
  if (to_delete.empty()) {
    record.SetRaw(kDeletedPrefix + name, json::value(nullptr));
    return {};
  }
  auto storage = StorageFor(app, ctx);
  if (!storage) return Fail(storage.error());
  auto [left, deleted] = DeleteRecordFiles(**storage, record, to_delete);
  (void)(*storage)->Close();
  // Names that could not be deleted stay listed, so the next commit of this record object tries
  // them again.
  SetInternalList(record, kDeletedPrefix + name, left);
  if (!deleted) {
    // The update itself is committed: the files are kept for a later clean-up.
    app.Logger().Warn("Failed to delete replaced files after the record commit",
                      {{"error", deleted.error().Message()}, {"recordId", record.Id}});
  }
  return {};
}

void FileField::AfterFailure(const ContextPtr& ctx, const App& app, Record& record) const {
  const std::string& name = GetName();
  // Copied out before the entries are cleared below. The list of dropped names is cleared without
  // deleting anything, because the old row still refers to those files.
  const auto uploaded = InternalList(record, kUploadedPrefix + name);
  record.SetRaw(kDeletedPrefix + name, json::value(nullptr));
  record.SetRaw(kUploadedPrefix + name, json::value(nullptr));
  auto storage = StorageFor(app, ctx);
  if (!storage) return;
  if (!uploaded.empty()) {
    auto [left, deleted] = DeleteRecordFiles(**storage, record, uploaded);
    if (!deleted) {
      app.Logger().Warn(
          "Failed to cleanup all new files after record commit failure",
          {{"error", deleted.error().Message()}, {"failedToDelete", JoinNames(left)}});
    }
  }
  // Must follow the deletion above, which is what empties the folder. It applies to a record that
  // was never stored; an existing record keeps its folder.
  if (record.IsNew() && !record.Id.empty() && (*storage)->IsEmptyDir(record.BaseFilesPath())) {
    auto removed = (*storage)->Delete(record.BaseFilesPath());
    if (!removed && !removed.error().Is(filesystem::ErrNotFound())) {
      app.Logger().Warn("Failed to delete empty dir after new record commit failure",
                        {{"error", removed.error().Message()}});
    }
  }
  (void)(*storage)->Close();
}

}  // namespace kd::core
