/*
 * Creates and finds the links between auth records and provider accounts, and checks the provider
 * name when a link is validated. The two list lookups share FindLinks, which filters with named
 * parameters, while FindFirstExternalAuthByExpr takes a database expression and wraps the first
 * record itself. The validation hook takes effect once RegisterExternalAuthHooks has been called
 * for the app.
 */
#include "core/auth/external_auth.h"

#include <algorithm>

#include "core/app/app.h"
#include "core/app/events.h"
#include "tools/auth/provider.h"
#include "tools/validation/validation.h"

namespace kd::core {

namespace {

constexpr int kProviderCheckPriority = 99;

Result<std::vector<ExternalAuthPtr>> FindLinks(const App& app, std::string_view filter,
                                               const FilterParams& params) {
  return FindProxiesByFilter<ExternalAuth>(app, kExternalAuthsCollectionName, filter, params);
}

}  // namespace

ExternalAuthPtr NewExternalAuth(const App& app) {
  auto link = std::make_shared<ExternalAuth>();
  link->BindNewRecord(app);
  return link;
}

Result<std::vector<ExternalAuthPtr>> FindAllExternalAuthsByRecord(const App& app,
                                                                  const Record& auth) {
  return FindLinks(app, "collectionRef = {:collectionId} && recordRef = {:recordId}",
                   {{"collectionId", boost::json::value(auth.Collection()->Id)},
                    {"recordId", boost::json::value(auth.Id)}});
}

Result<std::vector<ExternalAuthPtr>> FindAllExternalAuthsByCollection(
    const App& app, const Collection& collection) {
  return FindLinks(app, "collectionRef = {:collectionId}",
                   {{"collectionId", boost::json::value(collection.Id)}});
}

Result<ExternalAuthPtr> FindFirstExternalAuthByExpr(const App& app,
                                                   const dbx::ExpressionPtr& expr) {
  // The extra condition keeps links without a provider account out: an expression that asks for an
  // empty providerId ends in "no rows" instead of returning such a link.
  auto records = app.FindAllRecords(kExternalAuthsCollectionName,
                                    {dbx::NewExp("[[providerId]] != ''"), expr});
  if (!records) return Fail(records.error());
  // An empty result is not an error of the query, so it is turned into one here; front() below
  // needs at least one record.
  if (records->empty()) return Fail(dbx::ErrNoRows());
  auto link = std::make_shared<ExternalAuth>();
  link->SetProxyRecord(std::move(records->front()));
  return link;
}

void RegisterExternalAuthHooks(const App& app) {
  app.OnRecordValidate({kExternalAuthsCollectionName})
      .Bind({[](RecordEvent& e) -> Result<> {
               const std::string provider = e.record->GetString("provider");
               const auto& names = auth::ProviderNames();
               // The comparison is exact, so letter case counts. A mismatch returns without
               // calling e.Next(), which ends the validation chain with an error on the "provider"
               // field.
               if (std::ranges::find(names, provider) == names.end()) {
                 validation::Collector errors;
                 errors.Add("provider", validation::InInvalid());
                 return errors.Finish();
               }
               return e.Next();
             },
             "", kProviderCheckPriority});
}

}  // namespace kd::core
