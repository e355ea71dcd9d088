// The links between auth records and provider accounts ("_externalAuths"), in process on the
// seeded data of auth_fixture.h.
#include "core/auth/external_auth.h"

#include <gtest/gtest.h>

#include "core/app/app.h"
#include "dbx/expression.h"
#include "support/auth_fixture.h"
#include "support/seeded_data.h"
#include "tools/validation/validation.h"

namespace kd {
namespace {

using test::AuthId;

// Saves links between members and provider accounts through the application and checks that the
// stored set stays unique in both directions. Link fills a new link and returns the result of the
// save, so a test can expect either success or a refusal. The seeded accounts are addressed by
// name, which AuthId turns into record ids.
class ExternalAuthTest : public test::SeededAppTest<test::AuthData> {
 protected:
  Result<> Link(const std::string& record, const std::string& provider,
                const std::string& provider_id) {
    auto link = core::NewExternalAuth(*app_);
    link->SetCollectionRef(data_->CollectionIds().at("members"));
    link->SetRecordRef(AuthId(record));
    link->SetProvider(provider);
    link->SetProviderId(provider_id);
    return app_->Save(link);
  }
};

TEST_F(ExternalAuthTest, ARecordLinksEachProviderOnceAndAnAccountLinksOneRecord) {
  ASSERT_TRUE(Link("ann", "github", "gh-1"));
  ASSERT_TRUE(Link("ann", "google", "g-1"));
  EXPECT_FALSE(Link("ann", "github", "gh-2"));  // a second github account for ann
  EXPECT_FALSE(Link("bob", "github", "gh-1"));  // ann's github account for bob
  // This account was refused for ann a moment ago. It is free for bob because the failed save left
  // nothing behind.
  ASSERT_TRUE(Link("bob", "github", "gh-2"));

  auto unknown = Link("bob", "myspace", "m-1");
  ASSERT_FALSE(unknown);
  // The refusal must be a set of field errors, as API clients need to know that "provider" is the
  // field at fault. ASSERT guards the dereference below.
  const auto* errors = unknown.error().As<validation::Errors>();
  ASSERT_NE(errors, nullptr) << unknown.error().Message();
  EXPECT_EQ(std::get<validation::FieldError>(errors->entries.at("provider")).code,
            "validation_in_invalid");

  auto ann = *app_->FindRecordById("members", AuthId("ann"));
  auto links = core::FindAllExternalAuthsByRecord(*app_, *ann);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->size(), 2u);
  auto found = core::FindFirstExternalAuthByExpr(
      *app_, dbx::HashExp({{"provider", dbx::Value{"github"}}, {"providerId", dbx::Value{"gh-2"}}}));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->RecordRef(), AuthId("bob"));
  EXPECT_FALSE(core::FindFirstExternalAuthByExpr(
      *app_, dbx::HashExp({{"providerId", dbx::Value{"nobody"}}})));

  // The links go with their record.
  ASSERT_TRUE(app_->Delete(ann));
  auto members = *app_->FindCollectionByNameOrId("members");
  // Two of the three links belonged to ann, so one, bob's, is left.
  EXPECT_EQ(core::FindAllExternalAuthsByCollection(*app_, *members)->size(), 1u);
}

}  // namespace
}  // namespace kd
