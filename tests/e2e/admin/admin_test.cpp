// The administration API of the real executable over loopback, on the seeded data of
// crud_fixture.h (a superuser "root" and the regular user "ann"), and the first-run installer.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/crud_fixture.h"
#include "support/served_keldra.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace json = boost::json;
using Answer = test::ServedKeldra::Answer;

// Builds the whole error body with the keys in the order data, message, status and a closing
// newline, so answers can be compared byte for byte. ErrorText(404, "Missing collection context.")
// gives {"data":{},"message":"Missing collection context.","status":404} and a newline. Nothing is
// escaped: message must hold no quotes, and data must already be JSON.
std::string ErrorText(int status, const std::string& message, const std::string& data = "{}") {
  return "{\"data\":" + data + ",\"message\":\"" + message +
         "\",\"status\":" + std::to_string(status) + "}\n";
}

class AdminE2E : public test::ServedSuite<AdminE2E, test::CrudData> {
 protected:
  // Fills in "root" as the caller. The body is the last argument here, whereas Call takes the
  // caller before the body.
  static Answer Root(std::string_view method, std::string_view target, std::string_view body = {}) {
    return Call(method, target, "root", body);
  }

  // Walks from "data" down the keys of path and returns the "code" found there. A missing step
  // gives "" so that the comparison in the test fails with a readable difference where at() would
  // throw. For {"data":{"meta":{"appName":{"code":"validation_required"}}}} the path {"meta",
  // "appName"} gives "validation_required".
  static std::string Code(const Answer& a, std::initializer_list<std::string_view> path) {
    const json::value* v = &a.body;
    if (!v->is_object() || !v->as_object().contains("data")) return "";
    v = &v->at("data");
    for (auto key : path) {
      if (!v->is_object() || !v->as_object().contains(key)) return "";
      v = &v->at(key);
    }
    // The path may end on an object that holds further fields but no code of its own; that also
    // counts as not found.
    return v->is_object() && v->as_object().contains("code")
               ? std::string(v->at("code").as_string())
               : "";
  }
};

TEST_F(AdminE2E, EveryAdministrationRouteRefusesGuestsAndUsers) {
  // The calls carry no body, and some name ids made up for the test, so the expected 401 and 403
  // require the access check to answer before the body or the target matters. A new administration
  // route belongs in this table.
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/settings"},
      {"PATCH", "/api/settings"},
      {"GET", "/api/collections"},
      {"POST", "/api/collections"},
      {"GET", "/api/collections/posts"},
      {"PATCH", "/api/collections/posts"},
      {"DELETE", "/api/collections/posts"},
      {"DELETE", "/api/collections/posts/truncate"},
      {"PUT", "/api/collections/import"},
      {"GET", "/api/collections/meta/scaffolds"},
      {"GET", "/api/logs"},
      {"GET", "/api/logs/stats"},
      {"GET", "/api/logs/some-id"},
      {"GET", "/api/crons"},
      {"POST", "/api/crons/__kdDBOptimize__"},
      {"POST", "/api/collections/members/impersonate/x"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + path);
    // A guest gets 401 because no identity was given; ann is known but has no right to the route,
    // hence 403.
    EXPECT_EQ(Call(method, path, "").text,
              ErrorText(401, "The request requires valid record authorization token."));
    EXPECT_EQ(Call(method, path, "ann").text,
              ErrorText(403, "The authorized record is not allowed to perform this action."));
  }
  // The table above aims DELETE and truncate at the seeded posts, so the rows are counted in the
  // database itself. Query hands back text, hence "4" in quotes.
  EXPECT_EQ(server_->Query("SELECT count(*) FROM posts"), "4");  // nothing was truncated
}

TEST_F(AdminE2E, CollectionLifecycleShowsInTheRecordsAPI) {
  auto created = Root("POST", "/api/collections",
                      R"({"name":"books","type":"base","listRule":"","viewRule":"",)"
                      R"("fields":[{"name":"title","type":"text","required":true}]})");
  // The empty listRule sent here opens the list to everyone, which the guest calls further down
  // depend on.
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(created.body.at("name"), "books");
  // The id is kept because the rename makes the old name useless as an address. The same routes
  // take either the id or the name.
  const std::string id(created.body.at("id").as_string());
  ASSERT_EQ(Root("POST", "/api/collections/books/records", R"({"title":"Dune"})").status, 200);

  // Renamed: the records follow, the old name is gone.
  auto renamed = Root("PATCH", "/api/collections/" + id, R"({"name":"novels"})");
  ASSERT_EQ(renamed.status, 200) << renamed.text;
  EXPECT_EQ(Call("GET", "/api/collections/novels/records", "").body.at("totalItems"), 1);
  EXPECT_EQ(Call("GET", "/api/collections/books/records", "").status, 404);
  // The collection keeps its id under the new name, so the rename changed it in place and made no
  // second one.
  EXPECT_EQ(Root("GET", "/api/collections/novels").body.at("id").as_string(), id);

  // A new field and an index on it.
  json::object update = Root("GET", "/api/collections/novels").body.as_object();
  // The definition is sent back as it was fetched with one field appended, so the title field goes
  // along unchanged.
  update["fields"].as_array().push_back(json::object{{"name", "year"}, {"type", "number"}});
  // The index names a column that arrives in the same request, so the save succeeds only if the
  // column is added before the index is made. The statement has to use the new name, novels, as
  // its table.
  update["indexes"] = json::array{"CREATE INDEX `idx_novels_year` ON `novels` (`year`)"};
  auto indexed = Root("PATCH", "/api/collections/novels", json::serialize(update));
  ASSERT_EQ(indexed.status, 200) << indexed.text;
  // sqlite_master lists what the database really holds, so this proves more than an index kept in
  // the stored definition would.
  EXPECT_EQ(server_->Query("SELECT count(*) FROM sqlite_master WHERE name = 'idx_novels_year'"),
            "1");
  ASSERT_EQ(Root("POST", "/api/collections/novels/records", R"({"title":"Emma","year":1815})")
                .status,
            200);
  // %3D is an encoded "=", so the filter reads year=1815. Of the two records only Emma was given
  // that year, so the total is 1 and not 2.
  EXPECT_EQ(Call("GET", "/api/collections/novels/records?filter=year%3D1815", "")
                .body.at("totalItems"),
            1);

  // Truncating empties the collection but keeps it: the list still answers, with a total of 0.
  // Only the DELETE that follows makes the routes answer 404.
  ASSERT_EQ(Root("DELETE", "/api/collections/novels/truncate").status, 204);
  EXPECT_EQ(Call("GET", "/api/collections/novels/records", "").body.at("totalItems"), 0);
  ASSERT_EQ(Root("DELETE", "/api/collections/novels").status, 204);
  // The two routes word their 404 differently: the records route misses its collection, the
  // collections route misses the resource asked for.
  EXPECT_EQ(Call("GET", "/api/collections/novels/records", "").text,
            ErrorText(404, "Missing collection context."));
  EXPECT_EQ(Root("GET", "/api/collections/novels").text,
            ErrorText(404, "The requested resource wasn't found."));
}

TEST_F(AdminE2E, RefusedCollectionChanges) {
  // The refusal names posts, the collection that still refers to members, so the references have
  // to go first.
  EXPECT_EQ(Root("DELETE", "/api/collections/members").text,
            ErrorText(400, "Failed to delete collection probably due to existing reference in "
                           "posts."));
  EXPECT_EQ(Root("DELETE", "/api/collections/post_titles/truncate").text,
            ErrorText(400, "View collections cannot be truncated since they don't store their own "
                           "records."));
  EXPECT_EQ(Root("GET", "/api/collections/post_titles/records").status, 200);
  // The body is valid JSON but an array where an object is needed, so it fails on loading, before
  // any field is validated.
  EXPECT_EQ(Root("POST", "/api/collections", "[1]").text,
            ErrorText(400, "Failed to load the collection type data due to invalid formatting."));
  EXPECT_EQ(Root("DELETE", "/api/collections/missing").status, 404);
  EXPECT_EQ(Root("PATCH", "/api/collections/missing", "{}").status, 404);
}

TEST_F(AdminE2E, BadCollectionsAreRefusedWithTheirCodes) {
  // One refused change and the place of its error. The keys in path are followed one by one from
  // "data", and code is expected on the object reached at the end.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::string> path;  // where the error is, under "data"
    std::string code;
  };
  // The list positions in path are object keys, so they are written as text. For fields they are
  // one higher than in the request: Title and title are sent at 0 and 1, and the second is
  // reported under "2". The lone passwordConfirm is reported under "1" in the same way.
  const Case cases[] = {
      {"name with a blank", "POST", "/api/collections", R"({"name":"my books","type":"base"})",
       {"name"}, "validation_match_invalid"},
      {"name taken in another case", "POST", "/api/collections", R"({"name":"POSTS","type":"base"})",
       {"name"}, "validation_collection_name_exists"},
      {"internal table name", "POST", "/api/collections", R"({"name":"_params","type":"base"})",
       {"name"}, "validation_collection_name_invalid"},
      {"reserved auth field", "POST", "/api/collections",
       R"({"name":"people","type":"auth","fields":[{"name":"passwordConfirm","type":"text"}]})",
       {"fields", "1", "name"}, "validation_reserved_field_name"},
      {"duplicate field names", "POST", "/api/collections",
       R"({"name":"dups","type":"base","fields":[{"name":"Title","type":"text"},{"name":"title","type":"text"}]})",
       {"fields", "2", "name"}, "validation_duplicated_field_name"},
      {"half a comparison", "POST", "/api/collections",
       R"({"name":"halves","type":"base","listRule":"id ="})", {"listRule"},
       "validation_invalid_rule"},
      {"a rule on a missing field", "POST", "/api/collections",
       R"({"name":"ghosts","type":"base","viewRule":"ghost = 1"})", {"viewRule"},
       "validation_invalid_rule"},
      {"an index without columns", "POST", "/api/collections",
       R"({"name":"indexed","type":"base","indexes":["CREATE INDEX idx_x ON indexed"]})",
       {"indexes", "0"}, "validation_invalid_index_expression"},
      {"a changed type", "PATCH", "/api/collections/tags", R"({"type":"auth"})", {"type"},
       "validation_collection_type_change"},
      {"a renamed system collection", "PATCH", "/api/collections/_superusers",
       R"({"name":"admins"})", {"name"}, "validation_collection_system_name_change"},
      {"a view with a create rule", "PATCH", "/api/collections/post_titles",
       R"({"createRule":""})", {"createRule"}, "validation_nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Root(c.method, c.target, c.body);
    // Stops the whole test at the first wrong status, since the lookups below would throw on a
    // body without these keys.
    ASSERT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body.at("message"),
              c.method == "POST" ? "Failed to create collection." : "Failed to update collection.");
    const json::value* v = &a.body.at("data");
    for (const auto& key : c.path) {
      // Each step is checked before it is taken, so a missing key prints the answer and at() on
      // the next line cannot throw.
      ASSERT_TRUE(v->is_object() && v->as_object().contains(key)) << a.text;
      v = &v->at(key);
    }
    EXPECT_EQ(v->at("code").as_string(), c.code) << a.text;
  }
  // Nothing was written: the collections are as they were.
  EXPECT_EQ(Root("GET", "/api/collections/tags").body.at("type"), "base");
  // Picks one PATCH case and one POST case from the table: tags keeps its type, and the name with
  // a blank was not turned into my_books.
  EXPECT_EQ(Root("GET", "/api/collections/my_books").status, 404);
}

TEST_F(AdminE2E, ImportCreatesAndWithDeleteMissingRemoves) {
  auto imported = Root("PUT", "/api/collections/import",
                       R"({"collections":[{"name":"imported_a","type":"base",)"
                       R"("fields":[{"name":"note","type":"text"}]},)"
                       R"({"name":"imported_b","type":"base"}]})");
  ASSERT_EQ(imported.status, 204) << imported.text;
  EXPECT_EQ(Root("GET", "/api/collections/imported_a").status, 200);

  // The whole list back without imported_b: it goes, the others stay.
  auto all = Root("GET", "/api/collections?perPage=500&skipTotal=1");
  // With deleteMissing, a collection left out of the list is removed, so the list must hold
  // everything that should stay. That is why it is read with perPage=500: a short page would drop
  // the collections beyond it.
  json::array kept;
  for (const auto& c : all.body.at("items").as_array()) {
    if (c.at("name") != "imported_b") kept.push_back(c);
  }
  auto replaced = Root("PUT", "/api/collections/import",
                       json::serialize(json::object{{"collections", kept}, {"deleteMissing", true}}));
  ASSERT_EQ(replaced.status, 204) << replaced.text;
  EXPECT_EQ(Root("GET", "/api/collections/imported_b").status, 404);
  EXPECT_EQ(Root("GET", "/api/collections/imported_a").status, 200);
  // posts was imported over itself; its four rows show that the import did not build the table
  // anew.
  EXPECT_EQ(server_->Query("SELECT count(*) FROM posts"), "4");

  // An empty list counts as blank and is refused as a validation error on the collections field,
  // before any import starts.
  EXPECT_EQ(Root("PUT", "/api/collections/import", R"({"collections":[]})").text,
            ErrorText(400, "An error occurred while validating the submitted data.",
                      R"({"collections":{"code":"validation_required","message":"Cannot be blank."}})"));
  auto failed = Root("PUT", "/api/collections/import",
                     R"({"collections":[{"name":"imported_c","type":"nope"}]})");
  // An unknown type passes that first check and fails in the import itself, hence the other
  // message. The lookup below shows that nothing of it was kept.
  EXPECT_EQ(failed.status, 400) << failed.text;
  EXPECT_EQ(failed.body.at("message"), "Failed to import collections.");
  EXPECT_EQ(Root("GET", "/api/collections/imported_c").status, 404);
}

TEST_F(AdminE2E, ListsAndScaffolds) {
  auto page = Root("GET", "/api/collections?filter=type%3D'auth'&sort=name&perPage=2");
  ASSERT_EQ(page.status, 200) << page.text;
  EXPECT_EQ(page.body.at("perPage"), 2);
  // "_" sorts before the lower-case letters, which puts _superusers at the head of the page.
  EXPECT_EQ(page.body.at("items").at(0).at("name"), "_superusers");
  for (const auto& c : page.body.at("items").as_array()) EXPECT_EQ(c.at("type"), "auth");
  // Searches the raw text, so a key named secret is caught at whatever depth it is nested.
  EXPECT_EQ(page.text.find("\"secret\""), std::string::npos);
  // type can be filtered on but listRule cannot, and the answer does not say which field was at
  // fault.
  EXPECT_EQ(Root("GET", "/api/collections?filter=listRule%3D''").text,
            ErrorText(400, "Something went wrong while processing your request."));

  auto scaffolds = Root("GET", "/api/collections/meta/scaffolds");
  ASSERT_EQ(scaffolds.status, 200);
  std::vector<std::string> auth_fields;
  for (const auto& f : scaffolds.body.at("auth").at("fields").as_array()) {
    auth_fields.emplace_back(f.at("name").as_string());
  }
  // Comparing vectors checks the order as well as the names: id comes first, then the fields an
  // auth collection brings along.
  EXPECT_EQ(auth_fields, (std::vector<std::string>{"id", "password", "tokenKey", "email",
                                                   "emailVisibility", "verified"}));
  EXPECT_EQ(scaffolds.body.at("view").at("id"), "");
  EXPECT_EQ(scaffolds.body.at("base").at("name"), "");
}

TEST_F(AdminE2E, SettingsRoundTripNeverShowsSecrets) {
  auto before = Root("GET", "/api/settings");
  ASSERT_EQ(before.status, 200) << before.text;
  // The key is left out altogether, not sent with an empty value.
  EXPECT_FALSE(before.body.at("smtp").as_object().contains("password"));

  // A distinctive text that can be searched for in whole answers, wherever it might turn up.
  const std::string secret = "hunter2-smtp-secret";
  auto saved = Root("PATCH", "/api/settings",
                    R"({"meta":{"appName":"Shelf"},"smtp":{"password":")" + secret +
                        R"(","username":"mailer"}})");
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body.at("meta").at("appName"), "Shelf");
  EXPECT_EQ(saved.text.find(secret), std::string::npos);
  auto after = Root("GET", "/api/settings");
  // The user name was sent in the same smtp object as the password, so seeing it proves that the
  // section was stored and the password merely withheld.
  EXPECT_EQ(after.body.at("smtp").at("username"), "mailer");
  EXPECT_EQ(after.text.find(secret), std::string::npos);

  // A failed save names the fields, and no secret reaches the answer or the logs.
  auto refused = Root("PATCH", "/api/settings",
                      R"({"meta":{"appName":""},"smtp":{"password":")" + secret + R"(x"}})");
  EXPECT_EQ(refused.status, 400) << refused.text;
  EXPECT_EQ(refused.body.at("message"), "An error occurred while saving the new settings.");
  EXPECT_EQ(Code(refused, {"meta", "appName"}), "validation_required");
  // The refused password is the secret with an "x" added, so searching for the secret would find
  // this one too.
  EXPECT_EQ(refused.text.find(secret), std::string::npos);
  // The refused request changed nothing: the name from the earlier save is still there.
  EXPECT_EQ(Root("GET", "/api/settings").body.at("meta").at("appName"), "Shelf");
  // Log entries can arrive after the answer they describe. Without the wait, the search below
  // could pass just because nothing had been written yet.
  EXPECT_TRUE(test::WaitFor([&] {
    return Root("GET", "/api/logs?filter=data.status%3D400&skipTotal=1").body.at("items")
               .as_array()
               .size() > 0;
  }));
  EXPECT_EQ(Root("GET", "/api/logs?perPage=500").text.find(secret), std::string::npos);
}

TEST_F(AdminE2E, LogsListStatsAndEntries) {
  // The bare query key marks these three requests so that a filter on the URL finds them again.
  for (int i = 0; i < 3; ++i) Call("GET", "/api/collections/posts/records?logs-test", "");
  std::string id;
  ASSERT_TRUE(test::WaitFor([&] {
    auto found = Root("GET", "/api/logs?filter=data.url~'logs-test'&sort=-created");
    // Waits for all three entries, not just the first. The polling requests have the marker in
    // their own URL as well, so a steady total of 3 needs reads of the log to stay out of it.
    if (found.status != 200 || found.body.at("totalItems") != 3) return false;
    id = std::string(found.body.at("items").at(0).at("id").as_string());
    return true;
  }));
  auto entry = Root("GET", "/api/logs/" + id);
  ASSERT_EQ(entry.status, 200) << entry.text;
  EXPECT_EQ(entry.body.at("data").at("method"), "GET");
  EXPECT_EQ(Root("GET", "/api/logs/missing").text,
            ErrorText(404, "The requested resource wasn't found."));

  auto stats = Root("GET", "/api/logs/stats?filter=data.url~'logs-test'");
  ASSERT_EQ(stats.status, 200) << stats.text;
  // The three requests must fall into a single group whose total is 3.
  ASSERT_EQ(stats.body.as_array().size(), 1u);
  EXPECT_EQ(stats.body.at(0).at("total"), 3);
  EXPECT_EQ(Root("GET", "/api/logs/stats?filter=nope%3D1").text,
            ErrorText(400, "Invalid filter format."));
  EXPECT_EQ(Root("GET", "/api/logs?filter=nope%3D1").status, 400);
}

TEST_F(AdminE2E, CronsListAndRun) {
  auto jobs = Root("GET", "/api/crons");
  ASSERT_EQ(jobs.status, 200) << jobs.text;
  std::vector<std::string> ids;
  for (const auto& job : jobs.body.as_array()) ids.emplace_back(job.at("id").as_string());
  // Stops here if jobs are missing, because the next lines index the first one directly.
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], "__kdDBOptimize__");
  // The cron expression for once a day at midnight. The POST below runs the job at once, by its
  // id.
  EXPECT_EQ(jobs.body.at(0).at("expression"), "0 0 * * *");
  EXPECT_EQ(Root("POST", "/api/crons/__kdDBOptimize__").status, 204);
  EXPECT_EQ(Root("POST", "/api/crons/nope").text, ErrorText(404, "Missing or invalid cron job."));
}

TEST_F(AdminE2E, HealthShowsMoreToSuperusers) {
  EXPECT_EQ(Call("GET", "/api/health", "").text,
            R"({"message":"API is healthy.","code":200,"data":{}})"
            "\n");
  auto health = Root("GET", "/api/health");
  // Refers into health.body, so health has to stay alive for as long as data is used.
  const auto& data = health.body.at("data").as_object();
  EXPECT_EQ(data.at("canBackup"), true);
  // The test connects over loopback and sends no proxy header, so the address is the peer's own
  // and the header name stays empty.
  EXPECT_EQ(data.at("realIP"), "127.0.0.1");
  EXPECT_EQ(data.at("possibleProxyHeader"), "");
}

// The installer on a data directory without superusers.
TEST(InstallerE2E, PlaceholderUntilARealSuperuserExists) {
  test::TempDir cwd;
  // Captures the token at the end of the link: three parts of word characters and hyphens joined
  // by dots, the shape of a JWT. The port is matched as digits because it is not known beforehand.
  static const std::regex link(R"(http://127\.0\.0\.1:\d+/_/#/kdinstal/([\w\-]+\.[\w\-]+\.[\w\-]+))");
  std::string token;
  {
    // Each server lives in its own block, so it is gone before the next one starts on the same
    // directory. cwd and token stand outside the blocks because they carry over from one run to
    // the next.
    test::ServedKeldra server(cwd.path());
    ASSERT_FALSE(server.address().empty()) << server.Stderr();
    ASSERT_TRUE(test::WaitFor([&] {
      std::smatch m;
      const std::string out = server.Stdout();
      if (!std::regex_search(out, m, link)) return false;
      // Copies the match at once: m points into out, which ends with this call of the lambda.
      token = m[1];
      return true;
    })) << server.Stdout();
    EXPECT_NE(server.Stdout().find("superuser upsert EMAIL PASS"), std::string::npos);
    EXPECT_EQ(server.Query("SELECT count(*) FROM _superusers"), "1");
  }
  {
    // Started again: the same placeholder, a new link.
    test::ServedKeldra server(cwd.path());
    // Only the presence of a link is awaited. The request below uses the token from the first run,
    // so it must still be accepted after a restart.
    ASSERT_TRUE(test::WaitFor([&] { return server.Stdout().find("/kdinstal/") != std::string::npos; }));
    EXPECT_EQ(server.Query("SELECT count(*) FROM _superusers"), "1");

    // The link signs its visitor in as a superuser, who creates the first real one.
    auto created = server.Call(
        "POST", "/api/collections/_superusers/records",
        "Authorization: " + token + "\r\nContent-Type: application/json\r\n",
        R"({"email":"first@example.com","password":"first-password","passwordConfirm":"first-password"})");
    ASSERT_EQ(created.status, 200) << created.text;
    // One address and no other: creating the real superuser also removed the placeholder.
    EXPECT_EQ(server.Query("SELECT group_concat(email) FROM _superusers"), "first@example.com");
  }
  test::ServedKeldra server(cwd.path());
  ASSERT_FALSE(server.address().empty());
  // The absence of a line cannot be waited for, so the server gets a moment in which it could have
  // printed the link.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.Stdout().find("/kdinstal/"), std::string::npos);
  EXPECT_EQ(server.Query("SELECT group_concat(email) FROM _superusers"), "first@example.com");
}

}  // namespace
}  // namespace kd
