// Backups: one ZIP archive of the whole data directory (both databases, the stored files and
// whatever else lives there) in the backups storage, the folder "backups" of the data directory.
//
// At most one backup or restore runs at a time in a process: the application store key
// "@activeBackup" exists exactly while one runs (its value is the backup's name), claimed
// atomically and released on every way out.
//
// A restore swaps the data directory's content for the archive's and restarts the process. The
// content it replaces waits in a folder of its own in the data directory ("<old prefix><random>")
// until the restarted process starts fine and deletes it; when a swap cannot be undone the
// process stops and names that folder, and no start deletes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::filesystem {
class System;
}

namespace kd::core {

class App;

inline constexpr char kActiveBackupKey[] = "@activeBackup";
inline constexpr char kAutoBackupJobId[] = "__kdAutoBackup__";
inline constexpr char kAutoBackupPrefix[] = "@auto_kd_backup_";
inline constexpr char kBackupPrefix[] = "kd_backup_";
// The content a restore replaced, kept until the restored data has started.
inline constexpr char kRestoreOldPrefix[] = ".kd_restore_old_";
// The root entries of the data directory that no backup carries and no restore replaces.
const std::vector<std::string>& BackupExcludes();

// "<prefix><snake-cased app name, at most 50 bytes>_<UTC time as 14 digits>.zip"
std::string NewBackupName(const App& app, std::string_view prefix);

// The backups storage: the data directory's "backups" folder.
Result<std::unique_ptr<filesystem::System>> NewBackupsFilesystem(const App& app);

// Creates the backup (a generated name when empty) while both databases are held in a write
// transaction, through the OnBackupCreate hook. "try again later - another backup/restore
// operation has already been started" while another one runs.
Result<> CreateBackup(const App& app, const ContextPtr& ctx, std::string name);

// Restores the backup and restarts the process: on success it does not return. Every failure
// before the swap leaves the data directory as it was; a failure after it is undone.
Result<> RestoreBackup(const App& app, const ContextPtr& ctx, std::string name);

// Schedules the automatic backups of the settings (backups.cron) with their retention, now and
// after every settings reload.
void RegisterAutoBackups(const App& app);

// Deletes the content that an earlier restore replaced, once the restored data started.
void DeleteReplacedContent(const std::string& data_dir);

}  // namespace kd::core
