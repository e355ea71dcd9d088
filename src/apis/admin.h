// The superusers' administration API: collections, settings, logs and cron jobs. Every route is
// bound with the superuser check (router.cpp holds the table of all routes).
#pragma once

#include "core/app/events.h"

namespace kd::apis {

// ---- collections (collections_api.cpp)
Result<> CollectionsList(core::RequestEvent& e);
Result<> CollectionView(core::RequestEvent& e);
Result<> CollectionCreate(core::RequestEvent& e);
Result<> CollectionUpdate(core::RequestEvent& e);
Result<> CollectionDelete(core::RequestEvent& e);
Result<> CollectionTruncate(core::RequestEvent& e);
Result<> CollectionsImport(core::RequestEvent& e);
Result<> CollectionScaffolds(core::RequestEvent& e);

// ---- settings (settings_api.cpp)
Result<> SettingsList(core::RequestEvent& e);
Result<> SettingsUpdate(core::RequestEvent& e);

// ---- logs (logs_api.cpp)
Result<> LogsList(core::RequestEvent& e);
Result<> LogsStats(core::RequestEvent& e);
Result<> LogView(core::RequestEvent& e);

// ---- cron jobs (crons_api.cpp)
Result<> CronsList(core::RequestEvent& e);
Result<> CronRun(core::RequestEvent& e);

}  // namespace kd::apis
