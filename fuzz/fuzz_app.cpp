/*
 * Builds an application in a temporary directory and hands out references to it and to a user's
 * token. Both accessors go through one static Fixture, so whichever is called first pays for the
 * bootstrap, the migrations, the cache reload and the seeding, and later calls share the result.
 * Changes that a target commits therefore stay visible to the inputs after it. The directory goes
 * away when the static is destroyed at normal exit.
 */
#include "fuzz_app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <boost/json/object.hpp>

#include "core/collections/collection.h"
#include "core/records/record.h"
#include "migrations/migrations.h"

namespace kd::fuzz {

namespace {

// Aborts instead of returning an error, so no target runs against a half-built application.
template <class R>
void Check(const R& result, const char* step) {
  if (!result) {
    std::fprintf(stderr, "fuzz app: %s: %s\n", step, result.error().Message().c_str());
    std::abort();
  }
}

struct Fixture {
  std::string dir;
  std::unique_ptr<core::App> app;
  std::string token;

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/kdfuzz-XXXXXX";
    // mkdtemp writes the unique suffix over the X characters in place, so pattern holds the real
    // path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    core::BaseAppConfig config;
    config.DataDir = dir + "/data";
    app = std::make_unique<core::App>(core::NewBaseApp(config));
    Check(app->Bootstrap(), "bootstrap");
    Check(migrations::RunSystemMigrations(*app), "migrations");
    // Seed looks up "users" in the cached collections, so the reload has to come before it.
    Check(app->ReloadCachedCollections(), "collections");
    Seed();
  }

  ~Fixture() {
    (void)app->ResetBootstrapState();
    // With an error_code a failed removal is reported in ec instead of being thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Seed() {
    auto users = *app->FindCachedCollectionByNameOrId("users");
    auto notes = core::NewBaseCollection("notes");
    notes->ListRule = notes->ViewRule = notes->CreateRule = notes->UpdateRule =
        notes->DeleteRule = "";
    Check(notes->Fields.AddMarshaledJSON(
              R"([{"name":"title","type":"text","max":200},{"name":"views","type":"number"},
                  {"name":"done","type":"bool"},{"name":"body","type":"editor"},
                  {"name":"due","type":"date"},{"name":"site","type":"url"},
                  {"name":"mail","type":"email"},{"name":"meta","type":"json"},
                  {"name":"kind","type":"select","values":["a","b","c"],"maxSelect":2},
                  {"name":"files","type":"file","maxSelect":3,"maxSize":100000,
                   "thumbs":["10x10"]},
                  {"name":"owner","type":"relation","maxSelect":1,"collectionId":")" +
              users->Id + R"("}])"),
          "fields");
    Check(app->Save(notes), "notes");
    auto ann = core::NewRecord(users);
    ann->Load(boost::json::object{{"id", "ann000000000000"},
               {"email", "ann@example.com"},
               {"password", "ann-password-1"},
               {"name", "ann"}});
    Check(app->Save(ann), "ann");
    token = *ann->NewAuthToken();
    // Fetched again by name, so the records below are made from the cached collection rather than
    // from the local object.
    auto stored = *app->FindCachedCollectionByNameOrId("notes");
    for (int i = 0; i < 3; ++i) {
      auto note = core::NewRecord(stored);
      // For i = 2 the id ends in 2, the title is "note 2" and views is 20; the owner is the id of
      // the user saved above.
      note->Load(boost::json::object{{"id", "note0000000000" + std::to_string(i)},
                  {"title", "note " + std::to_string(i)},
                  {"views", i * 10},
                  {"kind", boost::json::array{"a"}},
                  {"owner", "ann000000000000"}});
      Check(app->Save(note), "note");
    }
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

}  // namespace

const core::App& FuzzApp() { return *TheFixture().app; }
const std::string& UserToken() { return TheFixture().token; }

}  // namespace kd::fuzz
