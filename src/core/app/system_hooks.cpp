/*
 * Wires the application's built-in behaviour: the cron scheduler starts when the serve event
 * fires, before the rest of that chain runs, a daily job maintains the databases, and the other
 * subsystems add their own hooks and jobs.
 */
#include "core/app/system_hooks.h"

#include "core/app/backups.h"
#include "core/app/events.h"
#include "core/auth/auth_hooks.h"
#include "core/fields/field_file.h"
#include "core/collections/collection_hooks.h"
#include "core/records/record_hooks.h"
#include "core/settings/settings_hooks.h"
#include "dbx/db.h"
#include "tools/cron/cron.h"
#include "tools/logger/logger.h"

namespace kd::core {

void OptimizeDatabases(const App& app) {
  auto warn = [&app](const Result<>& r, const char* message) {
    if (!r) app.Logger().Warn(message, {{"error", r.error().Message()}});
  };
  warn(app.NonconcurrentDB()->Exec("PRAGMA wal_checkpoint(TRUNCATE)"),
       "Failed to run periodic PRAGMA wal_checkpoint for the main DB");
  warn(app.AuxNonconcurrentDB()->Exec("PRAGMA wal_checkpoint(TRUNCATE)"),
       "Failed to run periodic PRAGMA wal_checkpoint for the auxiliary DB");
  warn(app.DB()->Exec("PRAGMA optimize"), "Failed to run periodic PRAGMA optimize");
}

void RegisterSystemHooks(const App& app) {
  app.OnServe().Bind({[](ServeEvent& e) -> Result<> {
                        e.app.Cron().Start();
                        return e.Next();
                      },
                      kCronStartHandlerId, 999});

  // The job holds a weak handle, so a scheduled job does not keep the application alive; once it
  // is gone the job does nothing.
  app.Cron().MustAdd(kDBOptimizeJobId, "0 0 * * *", [weak = app.Weak()] {
    if (auto app = weak.Lock()) OptimizeDatabases(*app);
  });

  RegisterSettingsHooks(app);
  RegisterCollectionHooks(app);
  RegisterRecordHooks(app);
  RegisterAuthHooks(app);
  RegisterFileHooks(app);
  RegisterAutoBackups(app);
}

}  // namespace kd::core
