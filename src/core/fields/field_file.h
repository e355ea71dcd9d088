// FileField: the names of files a record owns in the file storage. A single file field
// (maxSelect 0 or 1) keeps one name as text, a multiple one a list of names.
//
// New uploads travel inside the record's value as upload entries (UploadEntry) until the record
// is written: the interceptor stores them just before the database write, removes them again when
// the write fails, and deletes replaced or removed files only once the transaction committed.
// A client can keep or remove the files a record owns, never name files it does not own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fields/field.h"

namespace kd::filesystem {
struct File;
class System;
}  // namespace kd::filesystem

namespace kd::core {

class App;

// The largest upload of a field whose maxSize is not set: 5 MiB.
inline constexpr int64_t kDefaultFileMaxSize = 5 << 20;

// The value that stands for a new upload in a record: {"@kdFile": <handle>, "name",
// "originalName", "size"}; the handle finds the file's bytes among the pending uploads of the
// process until it is stored (or, if never stored, for an hour: uploads read from a request go
// through RequestUploads instead, which lets them go with the request).
boost::json::value UploadEntry(const filesystem::File& file);

// The uploads read from one request (RequestEvent::Uploads): their entries find the files while
// the request is handled, and what no record stored is let go with it, so that the bytes of a
// refused create or update are not held for the hour.
class RequestUploads {
 public:
  RequestUploads() = default;
  RequestUploads(const RequestUploads&) = delete;
  RequestUploads& operator=(const RequestUploads&) = delete;
  ~RequestUploads();

  // The entry of a new upload, as UploadEntry makes it.
  boost::json::value Entry(const filesystem::File& file);

 private:
  std::mutex mu_;  // guards handles_
  std::vector<std::string> handles_;
};
// How many uploads the process holds for records not stored yet.
size_t PendingUploadCount();
// The upload an entry stands for; null for a name or an unknown entry.
std::shared_ptr<const filesystem::File> FindUpload(const boost::json::value& entry);

// The storage of record files: the folder "storage" of the data directory.
Result<std::unique_ptr<filesystem::System>> NewFilesystem(const App& app);

class FileField : public Field,
                  public MultiValuer,
                  public DriverValuer,
                  public SetterFinder,
                  public GetterFinder,
                  public RecordInterceptor,
                  public MaxBodySizeCalculator,
                  public UploadValuer {
 public:
  static constexpr char kType[] = "file";

  int64_t MaxSelect = 0;  // 0 or 1: a single file
  int64_t MaxSize = 0;    // bytes of one upload; 0: kDefaultFileMaxSize
  std::vector<std::string> MimeTypes;
  std::vector<std::string> Thumbs;
  bool Protected = false;
  bool Required = false;

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  // The entries (names and uploads), unique by name; single: the last one or "".
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  bool IsMultiple() const override { return MaxSelect > 1; }
  // The names only: single, the last name or ""; multiple, a JSON array.
  Result<boost::json::value> DriverValue(const Record& record) const override;
  // "<name>" sets, "+<name>" prepends, "<name>+" appends, "<name>-" removes by name.
  SetterFunc FindSetter(std::string_view key) const override;
  // "<name>:unsaved" (and the older "<name>:uploaded"): the uploads not stored yet.
  GetterFunc FindGetter(std::string_view key) const override;
  Result<> Intercept(const ContextPtr& ctx, const App& app, Record& record,
                     std::string_view action_name,
                     const std::function<Result<>()>& action) const override;
  int64_t CalculateMaxBodySize() const override;
  boost::json::value UploadValue(const std::shared_ptr<const http::FileHeader>& file,
                                 RequestUploads& uploads) const override;

  int64_t EffectiveMaxSize() const { return MaxSize > 0 ? MaxSize : kDefaultFileMaxSize; }
  int64_t EffectiveMaxSelect() const { return MaxSelect > 1 ? MaxSelect : 1; }

 private:
  Result<> Upload(const ContextPtr& ctx, const App& app, Record& record,
                  const std::function<Result<>()>& action) const;
  Result<> AfterCommit(const ContextPtr& ctx, const App& app, Record& record) const;
  void AfterFailure(const ContextPtr& ctx, const App& app, Record& record) const;
};

// Deletes the named files of the record (and their thumbnails), last to first; the names that
// could not be deleted, with the failure.
std::pair<std::vector<std::string>, Result<>> DeleteRecordFiles(filesystem::System& storage,
                                                                const Record& record,
                                                                std::vector<std::string> names);

// Deletes the stored files (and their thumbnails) that no record names any more: what a process
// stopped between storing an upload and committing its record leaves behind. Files written less
// than min_age ago are kept (an upload of a save in progress). Returns how many were deleted.
Result<int> DeleteOrphanFiles(const App& app, std::chrono::seconds min_age);

// The system handler that deletes the stored files of every deleted model that owns some (its
// whole folder, on a background task).
void RegisterFileHooks(const App& app);

}  // namespace kd::core
