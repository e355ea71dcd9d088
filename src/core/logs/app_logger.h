// The application's logger: a BatchHandler whose entries go to "_logs" in the auxiliary
// database, flushed in batches of 200 and kFlushInterval after the latest entry, on terminate;
// retention (Logs.MaxDays) applied every 6 hours and after each settings reload.
//
// Until SetupAppLogger ran (bootstrap runs it), App::Logger() is the process's console logger.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>

#include "core/logs/batch_handler.h"
#include "tools/errors/error.h"

namespace kd::core {
class App;
}

namespace kd::core::logs {

inline constexpr auto kDefaultFlushInterval = std::chrono::seconds(3);
inline constexpr int kAppBatchSize = 200;
// The minimum level in dev mode: every entry reaches the console printer.
inline constexpr int kDevMinLevel = -99999;

inline constexpr char kLogsCleanupJobId[] = "__kdLogsCleanup__";
inline constexpr char kLogsCleanupSchedule[] = "0 */6 * * *";
inline constexpr char kOnTerminateHandlerId[] = "__kdAppLoggerOnTerminate__";
inline constexpr char kOnSettingsReloadHandlerId[] = "__kdAppLoggerOnSettingsReload__";
inline constexpr int kAppLoggerHookPriority = -999;

// Installs the application's logger, or on a later call (a new bootstrap) reapplies the minimum
// level and restarts its flush ticker with the given interval. Binds the terminate and
// settings-reload handlers and the cleanup job.
Result<> SetupAppLogger(const App& app,
                        std::chrono::nanoseconds flush_interval = kDefaultFlushInterval);

// The application's handler, or null before SetupAppLogger.
std::shared_ptr<BatchHandler> AppLogHandler(const App& app);

// The minimum level of the application's handler: kDevMinLevel in dev mode, else Logs.MinLevel.
int AppLogMinLevel(const App& app);

// Prints the entry to the stream for the developer: "2006/01/02 15:04:05 INFO message" in the
// level's colour, then the data as JSON when there is any.
void PrintDevLog(const Log& log, std::FILE* stream = stdout);

}  // namespace kd::core::logs
