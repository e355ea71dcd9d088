// The request hooks of the administration API, in process: the application's router (the real
// chain) on the seeded data of crud_fixture.h, with handlers bound by the tests.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "apis/router.h"
#include "core/collections/collection.h"
#include "core/settings/settings.h"
#include "support/crud_fixture.h"
#include "support/test_support.h"
#include "tools/router/router_test_support.h"

namespace kd::apis {
namespace {

namespace json = boost::json;
using router::test::RecordingWriter;

// Sends requests with the root token through the application's router and checks what bound hooks
// do to collection and settings requests. A hook works on the event before e.Next(), so its
// changes reach the rest of the chain, or it returns a failure and the action behind it does not
// run. Each test binds its hooks first and then goes through Call, which builds the router on
// first use. The checks compare the answer with the state held by app_, which tells a changed
// answer from a changed application.
class AdminHooksTest : public test::SeededAppTest<test::CrudData> {
 protected:

  RecordingWriter Call(std::string method, std::string target, std::string body = {}) {
    // The router and handler are built by the first Call and reused by later ones, so hooks are
    // bound before that call.
    if (!router_) {
      router_ = NewRouter(*app_);
      handler_ = *router_->BuildMux();
    }
    std::vector<http::Headers::Field> headers{{"Authorization", data_->Tokens().at("root")}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return router::test::Serve(handler_, std::move(method), std::move(target), std::move(body),
                               std::move(headers));
  }

  std::shared_ptr<AppRouter> router_;
  router::Handler handler_;
};

TEST_F(AdminHooksTest, CollectionHooksChangeOrRefuseTheRequest) {
  app_->OnCollectionCreateRequest().BindFunc([](core::CollectionRequestEvent& e) -> Result<> {
    e.collection->ListRule = "";  // every new collection is public
    return e.Next();
  });
  app_->OnCollectionDeleteRequest().BindFunc([](core::CollectionRequestEvent& e) -> Result<> {
    // Failing before e.Next() keeps the delete from running, which is why "audit" can still be
    // found after the 403.
    if (e.collection->Name == "audit") return Fail(e.ForbiddenError("Audit stays."));
    return e.Next();
  });
  app_->OnCollectionsListRequest().BindFunc([](core::CollectionsListRequestEvent& e) -> Result<> {
    std::erase_if(e.collections, [](const auto& c) { return c->System; });
    return e.Next();
  });
  // The counter proves that the 400 came through this hook, since a rejected body could give the
  // same status.
  int imports = 0;
  app_->OnCollectionsImportRequest().BindFunc(
      [&](core::CollectionsImportRequestEvent& e) -> Result<> {
        ++imports;
        EXPECT_EQ(e.collections_data.size(), 1u);
        EXPECT_TRUE(e.delete_missing);
        return Fail(e.BadRequestError("Imports are closed."));
      });

  auto created = Call("POST", "/api/collections", R"({"name":"open","type":"base"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ((*app_->FindCollectionByNameOrId("open"))->ListRule, std::optional<std::string>(""));

  EXPECT_EQ(Call("DELETE", "/api/collections/audit").status, 403);
  EXPECT_TRUE(app_->FindCollectionByNameOrId("audit"));

  auto listed = json::parse(Call("GET", "/api/collections?perPage=100").body);
  for (const auto& c : listed.at("items").as_array()) EXPECT_EQ(c.at("system"), false);

  auto refused = Call("PUT", "/api/collections/import",
                      R"({"collections":[{"name":"x","type":"base"}],"deleteMissing":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(imports, 1);
  EXPECT_FALSE(app_->FindCollectionByNameOrId("x"));
}

TEST_F(AdminHooksTest, SettingsHooksSeeCopies) {
  app_->OnSettingsListRequest().BindFunc([](core::SettingsListRequestEvent& e) -> Result<> {
    e.settings->Meta.AppName = "Shown only";
    return e.Next();
  });
  app_->OnSettingsUpdateRequest().BindFunc([](core::SettingsUpdateRequestEvent& e) -> Result<> {
    EXPECT_NE(e.old_settings->Meta.AppName, e.new_settings->Meta.AppName);
    // The hook sees the patched name before it is saved: "Library" from the body becomes "Library
    // (checked)" in the application's settings.
    e.new_settings->Meta.AppName += " (checked)";
    return e.Next();
  });
  auto listed = json::parse(Call("GET", "/api/settings").body);
  EXPECT_EQ(listed.at("meta").at("appName"), "Shown only");
  // The list hook changed only what was answered; the live settings keep their name.
  EXPECT_NE(app_->Settings()->Meta.AppName, "Shown only");

  auto saved = Call("PATCH", "/api/settings", R"({"meta":{"appName":"Library"}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(app_->Settings()->Meta.AppName, "Library (checked)");
}

}  // namespace
}  // namespace kd::apis
