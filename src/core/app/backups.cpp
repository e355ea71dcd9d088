/*
 * Creates, restores, prunes and schedules ZIP backups of the data directory. Creating and
 * restoring both claim a store key through ActiveBackup, then do their work as the final step of a
 * hook, reading name and exclusions from the event so that handlers can change them first. A
 * backup goes from staging folder to temp archive to storage; a restore goes the other way and
 * ends in two directory moves and a restart. Intermediate files sit in a temp folder inside the
 * data directory, so that folder must stay in the exclusion list. The cron job uses CreateBackup
 * too and fails while another operation holds the claim.
 */
#include "core/app/backups.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/app/app.h"
#include "core/app/base_app.h"
#include "core/app/events.h"
#include "core/settings/settings.h"
#include "dbx/builder.h"
#include "dbx/query.h"
#include "tools/archive/zip.h"
#include "tools/cron/cron.h"
#include "tools/filesystem/file.h"
#include "tools/filesystem/filesystem.h"
#include "tools/http/body.h"
#include "tools/inflector/inflector.h"
#include "tools/logger/logger.h"
#include "tools/osutils/dir.h"
#include "tools/security/random.h"

namespace kd::core {

namespace fs = std::filesystem;

namespace {

constexpr char kAlphanumeric[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kBusy[] = "try again later - another backup/restore operation has already been started";
constexpr size_t kMaxAppNameBytes = 50;
// Written into the folder of the replaced content once the restored content is in place: the
// next start may delete that folder.
constexpr char kReplacedMarker[] = ".restored";

// Makes the varying part of temp file and folder names. With 62 possible characters, a length of 8
// gives about 2.2e14 names, and each character is valid in a path.
std::string Random(size_t length) {
  return security::PseudorandomStringWithAlphabet(length, kAlphanumeric);
}

// Holds "@activeBackup" from a successful claim to the end of the operation.
class ActiveBackup {
 public:
  // GetOrSet calls the function just when the key has no value, so claimed_ turns true for the one
  // caller that stored its name. Later callers find the key set and stay unclaimed.
  ActiveBackup(const App& app, const std::string& name) : app_(app) {
    app.Store().GetOrSet(kActiveBackupKey, [&] {
      claimed_ = true;
      return std::any(name);
    });
  }
  // A refused caller is destroyed too; without the check it would remove the key and let a third
  // operation start while the first still runs.
  ~ActiveBackup() {
    if (claimed_) app_.Store().Remove(kActiveBackupKey);
  }
  bool claimed() const { return claimed_; }

 private:
  const App& app_;
  bool claimed_ = false;
};

// Being inside the data directory normally keeps the folder on the same file system, so staging
// can hard-link instead of copying. Bootstrap deletes the folder, which clears what a stopped
// process left in it.
std::string TempDir(const App& app) { return (fs::path(app.DataDir()) / kTempDirName).string(); }

Result<> MakeTempDir(const App& app) {
  std::error_code ec;
  fs::create_directories(TempDir(app), ec);
  if (ec) return Fail(Error(ec.message()).Wrap("failed to create a temp dir"));
  return {};
}

// Whether the data directory's root entry stays out of backups and restores.
bool Excluded(const std::string& name, const std::vector<std::string>& exclude) {
  // Listed names must match in full. Folders of replaced content end in random characters, so they
  // are recognised by their prefix.
  return std::ranges::find(exclude, name) != exclude.end() || name.starts_with(kRestoreOldPrefix);
}

// True for both databases and their SQLite side files: "data.db-wal" matches, "data.db.bak" does
// not. A link to one of these would lead the archive to the live file, which changes again as soon
// as the write transactions end.
bool IsDatabaseFile(const std::string& name) {
  for (const char* db : {kDataDBName, kAuxDBName}) {
    const std::string base(db);
    if (name == base || name == base + "-wal" || name == base + "-shm" ||
        name == base + "-journal") {
      return true;
    }
  }
  return false;
}

// Mirrors the data directory into stage with hard links (copies where a link cannot be made),
// leaving out the excluded root entries and the database files, which are copied apart.
Result<> LinkTree(const std::string& data_dir, const std::string& stage,
                  const std::vector<std::string>& exclude) {
  std::error_code ec;
  for (const auto& root : fs::directory_iterator(data_dir, ec)) {
    const std::string name = root.path().filename().string();
    // Only names at the root are tested: "backups" is skipped there, but "storage/backups" is
    // still staged.
    if (Excluded(name, exclude) || IsDatabaseFile(name)) continue;
    const auto link_one = [&](const fs::path& from) -> Result<> {
      // Keeps the path below the data directory: "<data>/storage/a/b.txt" becomes
      // "<stage>/storage/a/b.txt".
      const fs::path to = fs::path(stage) / fs::relative(from, data_dir);
      std::error_code e;
      // This test has to come first, because is_directory and is_regular_file follow symbolic
      // links. Links are left out of the backup, along with whatever they point to.
      if (fs::is_symlink(from)) return {};
      if (fs::is_directory(from)) {
        fs::create_directories(to, e);
      } else if (fs::is_regular_file(from)) {
        fs::create_directories(to.parent_path(), e);
        fs::create_hard_link(from, to, e);
        // A link cannot cross file systems, and some do not support links at all. The copy then
        // decides the outcome, so the link's error is dropped.
        if (e) {
          e.clear();
          fs::copy_file(from, to, fs::copy_options::overwrite_existing, e);
        }
      }
      if (e) return Fail(Error(e.message()).Wrap("stage " + from.string()));
      return {};
    };
    if (auto r = link_one(root.path()); !r) return r;
    // The directory itself was created by link_one just above, so an empty one is staged as well.
    // The walk reports a directory before its contents.
    if (root.is_directory() && !root.is_symlink()) {
      for (const auto& entry : fs::recursive_directory_iterator(root.path(), ec)) {
        if (auto r = link_one(entry.path()); !r) return r;
      }
    }
  }
  if (ec) return Fail(Error(ec.message()).Wrap("stage " + data_dir));
  return {};
}

// A consistent copy of the database (as its last commit left it) without its write-ahead log.
Result<> CopyDatabase(const std::shared_ptr<dbx::Builder>& db, const std::string& path) {
  // VACUUM INTO refuses a target that already has content; the freshly named staging folder
  // ensures there is none. The path is bound as a parameter, so quotes in it need no escaping.
  auto r = db->NewQuery("VACUUM INTO {:path}").Bind(dbx::Params{{"path", path}}).Execute();
  if (!r) return Fail(r.error().Wrap("copy " + path));
  return {};
}

// The archive of the data directory at tmp_archive: while both databases are held in a write
// transaction, the databases are copied and the other files linked into a staging folder (so
// writers wait only for that); the archive is then written from the staging folder.
Result<> ArchiveDataDir(const App& app, const std::string& tmp_archive,
                        const std::vector<std::string>& exclude) {
  const std::string stage = TempDir(app) + "/kd_backup_stage_" + Random(8);
  // Declared before the folder is created, so each return below cleans up, even after a partial
  // staging. Removing a hard link drops only that extra name; the file in the data directory
  // remains.
  struct RemoveStage {
    std::string path;
    ~RemoveStage() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_stage{stage};
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return Fail(Error(ec.message()).Wrap("failed to create a temp dir"));

  // The App handles passed to the two functions are left unnamed and unused: SQLite rejects VACUUM
  // inside a transaction, so the copies have to run on other connections than the two that hold
  // the write transactions.
  auto staged = app.RunInTransaction([&](const App&) {
    return app.AuxRunInTransaction([&](const App&) -> Result<> {
      // The copies read through the pooled handles: the held transactions keep every writer out.
      if (auto r = CopyDatabase(app.DB(), stage + "/" + kDataDBName); !r) return r;
      if (auto r = CopyDatabase(app.AuxDB(), stage + "/" + kAuxDBName); !r) return r;
      return LinkTree(app.DataDir(), stage, exclude);
    });
  });
  if (!staged) return staged;
  return archive::Create(stage, tmp_archive, {});
}

Result<> StoreBackup(const App& app, const ContextPtr& ctx, const std::string& path,
                     const std::string& name) {
  auto storage = NewBackupsFilesystem(app);
  if (!storage) return Fail(storage.error());
  (*storage)->SetContext(ctx);
  auto file = filesystem::NewFileFromPath(path);
  if (!file) return Fail(file.error());
  file->name = name;
  file->original_name = name;
  // The storage is closed whether or not the upload worked. An upload error takes precedence, but
  // a failing close alone also fails the backup.
  auto uploaded = (*storage)->UploadFile(*file, name);
  auto closed = (*storage)->Close();
  if (!uploaded) return uploaded;
  return closed;
}

// Copies the stored backup into a file of the temp folder: the restore reads exactly the object
// whose existence it checked.
Result<std::string> FetchBackup(filesystem::System& storage, const App& app,
                                const std::string& name) {
  auto reader = storage.GetFile(name);
  if (!reader) return Fail(reader.error());
  const std::string path = TempDir(app) + "/kd_restore_zip" + Random(8) + ".zip";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Failf("failed to create {}", path);
  // Reads go through a 64 KiB buffer, so a large backup is never held in memory whole. A read may
  // return fewer bytes, and only that many are written; zero bytes mark the end.
  std::string chunk(1 << 16, '\0');
  while (true) {
    auto n = (*reader)->Read(chunk.data(), chunk.size());
    if (!n) {
      // The caller gets no path on failure and could not delete the partial file itself.
      std::error_code ignored;
      fs::remove(path, ignored);
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.write(chunk.data(), static_cast<std::streamsize>(*n));
  }
  out.close();
  // Tested after close, because buffered bytes may reach the disk only then and a full disk would
  // show up here.
  if (!out) return Failf("failed to write {}", path);
  return path;
}

// Stops the process: the data directory could not be put back after a failed restore.
[[noreturn]] void StopWithReplacedContent(const App& app, const Error& error,
                                          const std::string& old_dir) {
  // The message goes to stderr as well as to the logger, so it does not depend on log storage.
  // _exit runs no destructors or exit handlers, so no cleanup code touches the directories after
  // this point.
  const std::string text = fmt::format(
      "the restore could not be undone ({}); the data directory is in an unknown state and the "
      "content it held before the restore is in {}",
      error.Message(), old_dir);
  app.Logger().Error("Failed to revert a restore", {{"error", text}});
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  _exit(1);
}

Result<> Restore(BackupEvent& e) {
  const App& app = e.app;
  // FetchBackup opens its file directly in this folder, and an output stream does not create
  // missing directories.
  if (auto r = MakeTempDir(app); !r) return r;
  auto storage = NewBackupsFilesystem(app);
  if (!storage) return Fail(storage.error());
  (*storage)->SetContext(e.context);
  auto exists = (*storage)->Exists(e.name);
  if (!exists || !*exists) return Failf("missing or invalid backup file \"{}\" to restore", e.name);

  const std::string extracted = TempDir(app) + "/kd_restore_" + Random(8);
  // Covers the returns of this function. After a successful restart the process image is gone and
  // no destructor runs; the next bootstrap then removes the folder with the rest of the temp
  // folder.
  struct RemoveExtracted {
    std::string path;
    ~RemoveExtracted() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_extracted{extracted};

  auto zip = FetchBackup(**storage, app, e.name);
  (void)(*storage)->Close();
  if (!zip) return Fail(zip.error());
  auto unpacked = archive::Extract(*zip, extracted);
  std::error_code removed;
  // Done before the extraction result is looked at, so the downloaded archive goes away in both
  // cases. Failing to delete it is only worth a warning.
  fs::remove(*zip, removed);
  if (removed) {
    app.Logger().Warn("[RestoreBackup] Failed to remove the temp zip backup file",
                      {{"file", *zip}, {"error", removed.message()}});
  }
  if (!unpacked) return unpacked;

  std::error_code ec;
  // Checked while the data directory is still untouched, so an archive without data.db at its root
  // is refused before the swap. If data.db exists but is, say, a directory, no error code is set
  // and the fallback text is used.
  if (!fs::is_regular_file(fs::path(extracted) / kDataDBName, ec)) {
    return Fail(Error(ec ? ec.message() : std::string("no such file")).Wrap("data.db file is missing or invalid"));
  }

  const std::string data_dir = app.DataDir();
  const std::string old_name = kRestoreOldPrefix + Random(8);
  const std::string old_dir = (fs::path(data_dir) / old_name).string();
  std::vector<std::string> exclude = e.exclude;
  // The destination lies inside the directory being emptied, so it must be excluded or it would be
  // moved into itself.
  exclude.push_back(old_name);
  if (auto r = osutils::MoveDirContent(data_dir, old_dir, exclude); !r) {
    return Fail(r.error().Wrap("failed to move the current kd_data content to a temp location"));
  }
  if (auto r = osutils::MoveDirContent(extracted, data_dir, exclude); !r) {
    // No exclusions are needed on the way back, since the folder holds just what the first move
    // put there.
    if (auto back = osutils::MoveDirContent(old_dir, data_dir); !back) {
      StopWithReplacedContent(app, back.error(), old_dir);
    }
    std::error_code ignored;
    // remove deletes a directory only when it is empty, unlike remove_all, so anything still in it
    // is kept.
    fs::remove(old_dir, ignored);
    return Fail(r.error().Wrap("failed to move the extracted archive content to kd_data"));
  }
  // Written only after both moves succeeded. DeleteReplacedContent leaves a folder without this
  // marker alone.
  std::ofstream(fs::path(old_dir) / kReplacedMarker) << "restored\n";

  auto restarted = app.Restart();  // returns only when the process could not be replaced
  std::error_code ignored;
  fs::remove(fs::path(old_dir) / kReplacedMarker, ignored);
  if (auto r = osutils::MoveDirContent(data_dir, extracted, exclude); !r) {
    StopWithReplacedContent(app, r.error().Wrap("failed to revert the extracted dir change"),
                            old_dir);
  }
  if (auto r = osutils::MoveDirContent(old_dir, data_dir); !r) {
    StopWithReplacedContent(app, r.error().Wrap("failed to revert old kd_data dir change"),
                            old_dir);
  }
  fs::remove(old_dir, ignored);
  return Fail(restarted.error().Wrap("failed to restart the app process"));
}

void RunAutoBackup(const App& app) {
  const std::string name = NewBackupName(app, kAutoBackupPrefix);
  if (auto r = CreateBackup(app, Context::Background(), name); !r) {
    app.Logger().Error("[Backup cron] Failed to create backup",
                       {{"name", name}, {"error", r.error().Message()}});
  }
  const int keep = app.Settings()->Backups.CronMaxKeep;
  // Zero turns pruning off, so automatic backups pile up without limit. A failed backup above does
  // not return early, so pruning still follows it.
  if (keep == 0) return;
  auto storage = NewBackupsFilesystem(app);
  if (!storage) {
    app.Logger().Error("[Backup cron] Failed to initialize the backup filesystem",
                       {{"error", storage.error().Message()}});
    return;
  }
  auto listed = (*storage)->List(kAutoBackupPrefix);
  if (!listed) {
    app.Logger().Error("[Backup cron] Failed to list autogenerated backups",
                       {{"error", listed.error().Message()}});
    (void)(*storage)->Close();
    return;
  }
  auto& backups = *listed;
  if (static_cast<int>(backups.size()) > keep) {
    // Newest first, so the entries from index keep onwards are the oldest: with 5 backups and keep
    // at 3, indexes 3 and 4 are deleted. A failed deletion is logged and the loop goes on.
    std::ranges::sort(backups, [](const auto& a, const auto& b) { return a.mod_time > b.mod_time; });
    for (size_t i = static_cast<size_t>(keep); i < backups.size(); ++i) {
      if (auto r = (*storage)->Delete(backups[i].key); !r) {
        app.Logger().Error("[Backup cron] Failed to remove old autogenerated backup",
                           {{"key", backups[i].key}, {"error", r.error().Message()}});
      }
    }
  }
  (void)(*storage)->Close();
}

void LoadAutoBackupJob(const App& app) {
  const std::string schedule = app.Settings()->Backups.Cron;
  // An empty schedule means automatic backups are off; the job of an earlier schedule has to be
  // removed or it would keep firing.
  if (schedule.empty()) {
    app.Cron().Remove(kAutoBackupJobId);
    return;
  }
  (void)app.Cron().Add(kAutoBackupJobId, schedule, [weak = app.Weak()] {
    // The cron belongs to the shared application state, so a strong handle in its job would keep
    // that state alive through itself. If the application is gone, the tick does nothing.
    if (auto app = weak.Lock()) RunAutoBackup(*app);
  });
}

}  // namespace

// Carrying the backups folder would put earlier archives into each new one, and the temp folder
// holds the very stage or extracted tree being worked on.
const std::vector<std::string>& BackupExcludes() {
  static const std::vector<std::string> names{kBackupsDirName, kTempDirName, kAutocertCacheDirName};
  return names;
}

std::string NewBackupName(const App& app, std::string_view prefix) {
  std::string app_name = inflector::Snakecase(app.Settings()->Meta.AppName);
  if (app_name.size() > kMaxAppNameBytes) app_name.resize(kMaxAppNameBytes);
  // Floored because %S prints fractional digits for a finer clock: 07:08:09 must end the name as
  // "070809". Two names with the same prefix made within one second are therefore equal.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{}{}_{:%Y%m%d%H%M%S}.zip", prefix, app_name, now);
}

Result<std::unique_ptr<filesystem::System>> NewBackupsFilesystem(const App& app) {
  // The settings are read on each call, so a change of storage applies from the next operation on.
  // The caller closes the returned storage.
  const S3Config s3 = app.Settings()->Backups.S3;
  if (s3.Enabled) return filesystem::System::NewS3(S3ClientConfig(s3));
  return filesystem::System::NewLocal((fs::path(app.DataDir()) / kBackupsDirName).string());
}

Result<> CreateBackup(const App& app, const ContextPtr& ctx, std::string name) {
  // Must precede the move of name into the event below, as the claim stores a copy of it. The
  // claim lasts until the hook has finished.
  ActiveBackup active(app, name);
  if (!active.claimed()) return Fail(kBusy);
  BackupEvent event{{}, app, ctx ? ctx : Context::Background(), std::move(name), BackupExcludes()};
  return app.OnBackupCreate().Trigger(event, [](BackupEvent& e) -> Result<> {
    // Filled in here rather than before the hook, so handlers see the empty name and may choose
    // their own.
    if (e.name.empty()) e.name = NewBackupName(e.app, kBackupPrefix);
    if (auto r = MakeTempDir(e.app); !r) return r;
    const std::string tmp_archive = TempDir(e.app) + "/kd_backup_" + Random(6);
    auto archived = ArchiveDataDir(e.app, tmp_archive, e.exclude);
    // Nothing is uploaded when archiving failed; its error is passed on, and the temp archive is
    // removed either way.
    Result<> stored = archived ? StoreBackup(e.app, e.context, tmp_archive, e.name) : archived;
    std::error_code ignored;
    fs::remove(tmp_archive, ignored);
    return stored;
  });
}

Result<> RestoreBackup(const App& app, const ContextPtr& ctx, std::string name) {
  // Shares its key with CreateBackup, so no backup can archive a directory that is halfway through
  // being swapped.
  ActiveBackup active(app, name);
  if (!active.claimed()) return Fail(kBusy);
  BackupEvent event{{}, app, ctx ? ctx : Context::Background(), std::move(name), BackupExcludes()};
  return app.OnBackupRestore().Trigger(event, [](BackupEvent& e) { return Restore(e); });
}

// Call this before Bootstrap, or the first schedule waits for a settings reload. Both handlers run
// e.Next() first, so the schedule is read from settings that have been loaded, and a failed
// bootstrap or reload changes no job.
void RegisterAutoBackups(const App& app) {
  app.OnBootstrap().BindFunc([](BootstrapEvent& e) -> Result<> {
    if (auto r = e.Next(); !r) return r;
    LoadAutoBackupJob(e.app);
    return {};
  });
  app.OnSettingsReload().BindFunc([](SettingsReloadEvent& e) -> Result<> {
    if (auto r = e.Next(); !r) return r;
    LoadAutoBackupJob(e.app);
    return {};
  });
}

// Bootstrap calls this after migrations, collections and settings have loaded, so the replaced
// content outlives a start that fails earlier. Errors are ignored; a folder that could not be
// deleted is tried again at the next start if its marker is still there.
void DeleteReplacedContent(const std::string& data_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kRestoreOldPrefix) || !entry.is_directory()) continue;
    std::error_code e;
    if (fs::exists(entry.path() / kReplacedMarker, e)) fs::remove_all(entry.path(), e);
  }
}

}  // namespace kd::core
