// A bootstrapped application in a temporary data directory for the benchmarks, with the "items"
// collection (n: number, at: date, title: text) that the query benchmarks read.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "dbx/db.h"
#include "migrations/migrations.h"
#include "tools/types/datetime.h"

namespace kd::bench {

inline void Check(const kd::Result<>& r, const char* what) {
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
  std::abort();
}

inline std::shared_ptr<kd::dbx::DB> Handle(const std::shared_ptr<kd::dbx::Builder>& builder) {
  auto db = std::dynamic_pointer_cast<kd::dbx::DB>(builder);
  if (!db) std::abort();
  return db;
}

// The id of item i: "i" and 14 digits.
inline std::string ItemId(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "i%014d", i);
  return id;
}

struct BenchApp {
  std::filesystem::path dir;
  std::unique_ptr<kd::core::App> app;
  std::shared_ptr<const kd::core::Collection> items;

  // `rows` items: n = i % 1000, at = now + i seconds, title = "Item <i>".
  BenchApp(int rows, std::vector<std::string> indexes = {},
           std::optional<std::string> view_rule = std::nullopt) {
    char pattern[] = "/tmp/kd-bench-XXXXXX";
    dir = mkdtemp(pattern);
    kd::core::BaseAppConfig config;
    config.DataDir = (dir / "data").string();
    app = std::make_unique<kd::core::App>(kd::core::NewBaseApp(config));
    Check(app->Bootstrap(), "bootstrap");
    auto applied = kd::migrations::RunSystemMigrations(*app);
    if (!applied) Check(kd::Fail(applied.error()), "migrations");
    Check(app->ReloadCachedCollections(), "collections cache");
    auto c = kd::core::NewBaseCollection("items");
    Check(c->Fields.AddMarshaledJSON(R"([{"name":"n","type":"number"},
        {"name":"at","type":"date"},{"name":"title","type":"text"}])"),
          "fields");
    c->Indexes = std::move(indexes);
    c->ViewRule = std::move(view_rule);
    Check(app->Save(c), "collection");
    items = *app->FindCachedCollectionByNameOrId("items");
    Fill(rows);
  }
  ~BenchApp() {
    (void)app->ResetBootstrapState();
    std::filesystem::remove_all(dir);
  }

 private:
  void Fill(int rows) {
    auto lease = *Handle(app->NonconcurrentDB())->Acquire();
    sqlite3* db = lease->handle();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items (id, n, at, title) VALUES (?, ?, ?, ?)", -1, &stmt,
                       nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const auto start = kd::types::NowDateTime();
    for (int i = 0; i < rows; ++i) {
      const std::string id = ItemId(i);
      const std::string at = start.Add(std::chrono::seconds(i)).String();
      const std::string title = "Item " + std::to_string(i);
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, i % 1000);
      sqlite3_bind_text(stmt, 3, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, title.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(stmt);
  }
};

}  // namespace kd::bench
