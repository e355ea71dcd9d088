/*
 * Tests the app logger from the logging call to the stored row, against real app instances.
 * Entries logged through the app queue in a batch handler and reach the log table when a batch
 * fills, the flush interval passes, WriteAll is called or the app terminates. The helpers save log
 * settings, read the table back, or insert rows directly so that a test can choose their age and
 * level. Saving settings matters beyond the stored values: it changes the handler's minimum level
 * and deletes rows that fall outside the new limits.
 */
#include "core/logs/app_logger.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app/events.h"
#include "core/logs/log.h"
#include "core/settings/settings.h"
#include "dbx/expression.h"
#include "migrations/migrations.h"
#include "support/db_fixture.h"
#include "tools/cron/cron.h"
#include "tools/types/datetime.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

namespace json = boost::json;
using std::chrono::days;
using std::chrono::hours;
using types::DateTime;

// Edits a clone and goes through SaveSettings, because the save is what makes the logger adopt the
// new limits. A failed ASSERT returns from this helper alone; the calling test carries on with the
// failure recorded.
void SaveLogsSettings(const App& app, int max_days, int min_level) {
  auto settings = app.Settings()->Clone();
  settings->Logs.MaxDays = max_days;
  settings->Logs.MinLevel = min_level;
  auto saved = SaveSettings(app, *settings);
  ASSERT_TRUE(saved) << saved.error().Message();
}

// Sorting by message after created gives entries with the same timestamp a definite order, which
// the message comparisons rely on. A failed read is recorded with EXPECT, since ASSERT needs a
// void function, and the entries read so far are returned.
std::vector<Log> StoredLogs(const App& app) {
  std::vector<Log> logs;
  auto read = app.LogQuery().OrderBy({"created", "message"}).All(logs);
  EXPECT_TRUE(read) << read.error().Message();
  return logs;
}

std::vector<std::string> StoredMessages(const App& app) {
  std::vector<std::string> messages;
  for (const auto& log : StoredLogs(app)) messages.push_back(log.Message);
  return messages;
}

// Saves the row without passing through the handler, so neither the queue nor the minimum level
// applies. That is how tests get old entries and entries below the configured level into the
// table.
void InsertLog(const App& app, std::string id, DateTime created, int level = logger::kInfo,
               std::string message = "m") {
  auto log = std::make_shared<Log>();
  log->Id = std::move(id);
  log->Created = created;
  log->Level = level;
  log->Message = std::move(message);
  // Uses log->Id because the id parameter has already been moved from.
  log->Data.Set("id", json::value(log->Id));
  auto saved = app.AuxSave(log);
  ASSERT_TRUE(saved) << saved.error().Message();
}

class AppLoggerTest : public test::MigratedAppFixture {
 protected:
  std::shared_ptr<logs::BatchHandler> Handler() { return logs::AppLogHandler(*app_); }
};

// Creates the app by hand, without the fixture, to observe it before its first bootstrap, when
// there is no handler and the logger is the default one.
TEST(AppLoggerSetupTest, ConsoleLoggerUntilBootstrapThenReleasedWithTheApp) {
  test::TempDir dir;
  BaseAppConfig config;
  config.DataDir = dir.Join("data");
  auto app = std::make_unique<App>(NewBaseApp(config));
  EXPECT_EQ(&app->Logger(), &logger::Default());
  EXPECT_EQ(logs::AppLogHandler(*app), nullptr);

  ASSERT_TRUE(app->Bootstrap());
  // A weak pointer watches the handler without owning it. A shared pointer kept here would hold
  // the handler alive, and the expiry check at the end could not succeed.
  std::weak_ptr<logs::BatchHandler> handler = logs::AppLogHandler(*app);
  ASSERT_FALSE(handler.expired());
  EXPECT_EQ(&app->Logger(), handler.lock().get());
  // A second bootstrap keeps the same handler, so references taken earlier stay valid.
  ASSERT_TRUE(app->Bootstrap());
  EXPECT_EQ(logs::AppLogHandler(*app), handler.lock());

  ASSERT_TRUE(app->ResetBootstrapState());
  app.reset();
  // The flush task only borrows the handler while it writes.
  EXPECT_TRUE(test::WaitFor([&handler] { return handler.expired(); }));
}

TEST_F(AppLoggerTest, PersistsEntriesWithTheirData) {
  validation::Errors errors;
  errors.entries["title"] = validation::Required();
  const Error failed = errors.ToError().Wrap("failed to save");
  // The two times taken around logging and writing bracket Created. Comparing them as strings
  // works because the date format runs from year down to milliseconds with fixed widths.
  const DateTime before = types::NowDateTime();
  app_->Logger().Warn("hello", {{"n", 1}, {"error", failed}});
  ASSERT_TRUE(Handler()->WriteAll());
  const DateTime after = types::NowDateTime();

  auto logs = StoredLogs(*app_);
  ASSERT_EQ(logs.size(), 1u);
  const Log& log = logs[0];
  EXPECT_TRUE(RE2::FullMatch(log.Id, "[a-z0-9]{15}")) << log.Id;
  EXPECT_EQ(log.Message, "hello");
  EXPECT_EQ(log.Level, logger::kWarn);
  EXPECT_GE(log.Created.String(), before.String());
  EXPECT_LE(log.Created.String(), after.String());
  const validation::FieldError required = validation::Required();
  // An error that carries validation errors is stored as an object: "data" holds the code and
  // message by field, and "raw" holds the full text including the "failed to save" wrap.
  json::value want = {
      {"n", 1},
      {"error",
       {{"data", {{"title", {{"code", required.code}, {"message", required.Rendered()}}}}},
        {"raw", failed.Message()}}}};
  EXPECT_EQ(log.Data.ToJSON(), want);

  auto found = app_->FindLogById(log.Id);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ((*found)->ToJSON(), log.ToJSON());
  const json::object shape = log.ToJSON();
  // Equality of JSON objects ignores member order, so the keys are collected into a vector to
  // check the order as well.
  std::vector<std::string> keys;
  for (const auto& member : shape) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "data", "message", "level"}));
}

// Ids are 15 characters of the alphabet, all different, and a later one never sorts before an
// earlier one of another millisecond, so a batch appends to the id index.
TEST(LogIdTest, UniqueAndInTimeOrder) {
  std::vector<std::string> ids;
  std::set<std::string> unique;
  for (int i = 0; i < 2000; ++i) {
    ids.push_back(GenerateLogId());
    unique.insert(ids.back());
    EXPECT_TRUE(RE2::FullMatch(ids.back(), "[a-z0-9]{15}")) << ids.back();
    // Sleeps at i = 0, 500, 1000 and 1500, so the run is sure to span several milliseconds and the
    // final comparison of first and last id can be strict.
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(unique.size(), ids.size());
  for (size_t i = 1; i < ids.size(); ++i) {
    // Compares prefixes and allows equality, because ids made within the same millisecond may
    // share the prefix and sort in any order after it.
    EXPECT_LE(ids[i - 1].substr(0, 8), ids[i].substr(0, 8));
  }
  EXPECT_LT(ids.front(), ids.back());
}

TEST_F(AppLoggerTest, WritesFullBatchesAtOnceAndTheRestAfterTheFlushInterval) {
  for (int i = 0; i < 250; ++i) app_->Logger().Info("entry", {{"i", i}});
  // The 200th call wrote its batch before returning; the 3-second ticker has the rest.
  EXPECT_EQ(StoredLogs(*app_).size(), 200u);
  // 250 entries less one batch of 200 leaves 50. This check and the one before it hold only while
  // the ticker has not fired since the loop began.
  EXPECT_EQ(Handler()->Pending(), 50u);
  EXPECT_TRUE(test::WaitFor([this] { return StoredLogs(*app_).size() == 250; }));
  EXPECT_EQ(Handler()->Pending(), 0u);
}

TEST_F(AppLoggerTest, SetupAgainRestartsTheFlushWithTheNewInterval) {
  // The single entry fills no batch and WriteAll is not called, so its arrival in the table shows
  // the restarted flush at work.
  ASSERT_TRUE(logs::SetupAppLogger(*app_, std::chrono::milliseconds(20)));
  app_->Logger().Info("flushed soon");
  EXPECT_TRUE(test::WaitFor([this] { return StoredLogs(*app_).size() == 1; }));
  EXPECT_EQ(Handler()->Pending(), 0u);
}

TEST_F(AppLoggerTest, MinLevelOfTheSettingsKeepsLowerEntriesOut) {
  SaveLogsSettings(*app_, 5, logger::kWarn);
  EXPECT_EQ(Handler()->MinLevel(), logger::kWarn);
  EXPECT_FALSE(Handler()->Enabled(logger::kInfo));
  app_->Logger().Info("info");
  app_->Logger().Warn("warn");
  // One pending entry before the write shows that the info entry was refused on the way in, not
  // filtered out later.
  EXPECT_EQ(Handler()->Pending(), 1u);
  ASSERT_TRUE(Handler()->WriteAll());
  EXPECT_EQ(StoredMessages(*app_), (std::vector<std::string>{"warn"}));
}

TEST(AppLoggerDevTest, PrintsEveryEntryButStoresFromTheMinLevel) {
  test::TempDir dir;
  BaseAppConfig config;
  config.DataDir = dir.Join("data");
  config.IsDev = true;
  App app = NewBaseApp(config);
  ASSERT_TRUE(app.Bootstrap());
  ASSERT_TRUE(migrations::RunSystemMigrations(app));
  SaveLogsSettings(app, 5, logger::kWarn);
  auto handler = logs::AppLogHandler(app);
  // In dev mode the handler's own level stays at kDevMinLevel despite the saved kWarn, so lower
  // entries still get through to be printed. The saved level decides what is stored.
  EXPECT_EQ(handler->MinLevel(), logs::kDevMinLevel);

  testing::internal::CaptureStdout();
  app.Logger().Info("quiet info", {{"k", "v"}});
  app.Logger().Warn("loud warn");
  // The output is read before WriteAll, so the entries must have been printed as they were logged,
  // not when the batch was written.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"(INFO quiet info {"k":"v"})"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN loud warn"), std::string::npos) << out;

  ASSERT_TRUE(handler->WriteAll());
  EXPECT_EQ(StoredMessages(app), (std::vector<std::string>{"loud warn"}));
  (void)app.ResetBootstrapState();
}

TEST_F(AppLoggerTest, FindLogByIdReportsMissingEntriesAsNoRows) {
  InsertLog(*app_, "aaaaaaaaaaaaaaa", types::NowDateTime(), logger::kError, "first");
  InsertLog(*app_, "bbbbbbbbbbbbbbb", types::NowDateTime(), logger::kInfo, "second");
  auto found = app_->FindLogById("bbbbbbbbbbbbbbb");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ((*found)->Message, "second");
  EXPECT_EQ((*found)->Level, logger::kInfo);
  EXPECT_EQ((*found)->Data.ToJSON(), json::value({{"id", "bbbbbbbbbbbbbbb"}}));

  // An unknown id gives an error that matches ErrNoRows, not a successful result with a null log.
  auto missing = app_->FindLogById("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNoRows()));
}

// Dates are cut down to the hour: 10:05 and 10:59:59.999 both count under 10:00, while 11:00:00
// exactly starts the next bucket. Hours without entries, such as 12:00, get no item.
TEST_F(AppLoggerTest, LogsStatsCountsEntriesPerHour) {
  InsertLog(*app_, "a", DateTime::ParseDateTime("2024-05-01 10:05:00Z"));
  InsertLog(*app_, "b", DateTime::ParseDateTime("2024-05-01 10:59:59.999Z"), logger::kError);
  InsertLog(*app_, "c", DateTime::ParseDateTime("2024-05-01 11:00:00Z"));
  InsertLog(*app_, "d", DateTime::ParseDateTime("2024-05-01 13:30:00Z"), logger::kError);

  // Sorts by date first, so the test does not depend on the order in which LogsStats returns its
  // items.
  auto sorted_json = [](std::vector<LogsStatsItem> items) {
    std::sort(items.begin(), items.end(),
              [](const auto& x, const auto& y) { return x.Date < y.Date; });
    json::array out;
    for (const auto& item : items) out.push_back(item.ToJSON());
    return json::value(out);
  };
  auto all = app_->LogsStats(nullptr);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(sorted_json(*all), json::parse(R"([
      {"date":"2024-05-01 10:00:00.000Z","total":2},
      {"date":"2024-05-01 11:00:00.000Z","total":1},
      {"date":"2024-05-01 13:00:00.000Z","total":1}])"));

  // The expression filters rows before they are counted: only the two error entries remain, so
  // 10:00 drops from 2 to 1 and 11:00 disappears.
  auto errors = app_->LogsStats(dbx::NewExp("[[level]] >= {:level}", {{"level", int64_t{8}}}));
  ASSERT_TRUE(errors) << errors.error().Message();
  EXPECT_EQ(sorted_json(*errors), json::parse(R"([
      {"date":"2024-05-01 10:00:00.000Z","total":1},
      {"date":"2024-05-01 13:00:00.000Z","total":1}])"));
}

TEST_F(AppLoggerTest, DeleteOldLogsDeletesUpToTheInstant) {
  // The time is taken once, so that "edge" is created at exactly the instant passed to
  // DeleteOldLogs. Its deletion shows that the limit is inclusive.
  const DateTime now = types::NowDateTime();
  InsertLog(*app_, "old", now.Add(-days(3)), logger::kInfo, "old");
  InsertLog(*app_, "edge", now.Add(-days(2)), logger::kInfo, "edge");
  InsertLog(*app_, "new", now.Add(-days(1)), logger::kInfo, "new");
  ASSERT_TRUE(app_->DeleteOldLogs(now.Add(-days(2))));
  EXPECT_EQ(StoredMessages(*app_), (std::vector<std::string>{"new"}));
}

TEST_F(AppLoggerTest, SettingsReloadDeletesEntriesOutsideTheRetention) {
  SaveLogsSettings(*app_, 7, logger::kInfo);
  const DateTime now = types::NowDateTime();
  InsertLog(*app_, "a", now.Add(-days(3)), logger::kInfo, "three days old");
  InsertLog(*app_, "b", now.Add(-hours(1)), logger::kInfo, "recent");
  InsertLog(*app_, "c", now.Add(-hours(1)), logger::kDebug, "recent debug");
  EXPECT_EQ(StoredLogs(*app_).size(), 3u);

  // The save itself removes two rows: "a" because three days exceed the one-day limit, and "c"
  // because debug is below the info minimum, although it is only an hour old.
  SaveLogsSettings(*app_, 1, logger::kInfo);
  EXPECT_EQ(StoredMessages(*app_), (std::vector<std::string>{"recent"}));

  // No retention: nothing more is stored.
  SaveLogsSettings(*app_, 0, logger::kInfo);
  app_->Logger().Error("not kept");
  ASSERT_TRUE(Handler()->WriteAll());
  // An empty table covers both effects of zero days: the new error entry was not stored, and the
  // "recent" row from before is gone.
  EXPECT_TRUE(StoredLogs(*app_).empty());
}

TEST_F(AppLoggerTest, TerminateFlushesQueuedEntries) {
  app_->Logger().Info("queued");
  EXPECT_EQ(Handler()->Pending(), 1u);
  // Triggers the terminate hook directly, so the app stays usable and its table can be read
  // afterwards.
  TerminateEvent event{{}, *app_, false};
  ASSERT_TRUE(app_->OnTerminate().Trigger(event));
  EXPECT_EQ(Handler()->Pending(), 0u);
  EXPECT_EQ(StoredMessages(*app_), (std::vector<std::string>{"queued"}));
}

TEST_F(AppLoggerTest, CleanupJobDeletesEntriesOlderThanMaxDays) {
  SaveLogsSettings(*app_, 5, logger::kInfo);
  const DateTime now = types::NowDateTime();
  // Inserted after the settings save, so the cleanup done by that save cannot remove it and the
  // job has to.
  InsertLog(*app_, "a", now.Add(-days(6)), logger::kInfo, "six days old");
  InsertLog(*app_, "b", now.Add(-days(4)), logger::kInfo, "four days old");

  auto jobs = app_->Cron().Jobs();
  auto job = std::find_if(jobs.begin(), jobs.end(),
                          [](const auto& j) { return j.Id() == logs::kLogsCleanupJobId; });
  ASSERT_NE(job, jobs.end());
  EXPECT_EQ(job->Expression(), logs::kLogsCleanupSchedule);
  // Runs the job by hand instead of waiting for its schedule. With a limit of 5 days, the
  // six-day-old row goes and the four-day-old one stays.
  job->Run();
  EXPECT_EQ(StoredMessages(*app_), (std::vector<std::string>{"four days old"}));
}

// Without the "_logs" table every save fails: each is reported, none reaches the caller.
TEST_F(AppLoggerTest, FailedSavesArePrintedToStandardError) {
  ASSERT_TRUE(app_->AuxNonconcurrentDB()->Exec("DROP TABLE _logs"));
  auto handler = logs::AppLogHandler(*app_);
  app_->Logger().Info("first");
  app_->Logger().Info("second");
  testing::internal::CaptureStderr();
  // WriteAll succeeds although no row could be saved, and a failure on the first entry must not
  // keep the second from being tried and reported.
  EXPECT_TRUE(handler->WriteAll());
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* message : {"first", "second"}) {
    EXPECT_TRUE(
        RE2::PartialMatch(err, R"(Failed to write log .*"message":")" + std::string(message)))
        << err;
  }
}

}  // namespace
}  // namespace kd::core
