#include "core/auth/auth_origin.h"

#include "core/app/app.h"
#include "core/records/record_queries.h"

namespace kd::core {

namespace {

Result<std::vector<AuthOriginPtr>> FindOrigins(const App& app, std::string_view filter,
                                               const FilterParams& params) {
  auto records =
      app.FindRecordsByFilter(kAuthOriginsCollectionName, filter, "-created", 0, 0, params);
  if (!records) return Fail(records.error());
  return WrapRecords<AuthOrigin>(std::move(*records));
}

AuthOriginPtr Wrap(RecordPtr record) {
  auto origin = std::make_shared<AuthOrigin>();
  origin->SetProxyRecord(std::move(record));
  return origin;
}

}  // namespace

AuthOriginPtr NewAuthOrigin(const App& app) {
  auto origin = std::make_shared<AuthOrigin>();
  origin->BindNewRecord(app);
  return origin;
}

Result<std::vector<AuthOriginPtr>> FindAllAuthOriginsByRecord(const App& app, const Record& auth) {
  return FindOrigins(app, "collectionRef = {:collectionId} && recordRef = {:recordId}",
                     {{"collectionId", boost::json::value(auth.Collection()->Id)},
                      {"recordId", boost::json::value(auth.Id)}});
}

Result<std::vector<AuthOriginPtr>> FindAllAuthOriginsByCollection(const App& app,
                                                                  const Collection& collection) {
  return FindOrigins(app, "collectionRef = {:collectionId}",
                     {{"collectionId", boost::json::value(collection.Id)}});
}

Result<AuthOriginPtr> FindAuthOriginById(const App& app, std::string_view id) {
  auto record = app.FindRecordById(kAuthOriginsCollectionName, id);
  if (!record) return Fail(record.error());
  return Wrap(std::move(*record));
}

Result<AuthOriginPtr> FindAuthOriginByRecordAndFingerprint(const App& app, const Record& auth,
                                                           std::string_view fingerprint) {
  auto record = app.FindFirstRecordByFilter(
      kAuthOriginsCollectionName,
      "collectionRef = {:collectionId} && recordRef = {:recordId} && fingerprint = {:fingerprint}",
      {{"collectionId", boost::json::value(auth.Collection()->Id)},
       {"recordId", boost::json::value(auth.Id)},
       {"fingerprint", boost::json::value(fingerprint)}});
  if (!record) return Fail(record.error());
  return Wrap(std::move(*record));
}

Result<> DeleteAllAuthOriginsByRecord(const App& app, const Record& auth) {
  auto origins = FindAllAuthOriginsByRecord(app, auth);
  if (!origins) return Fail(origins.error());
  std::vector<Error> errors;
  for (auto& origin : *origins) {
    if (auto r = app.Delete(origin); !r) errors.push_back(r.error());
  }
  if (errors.empty()) return {};
  return Fail(Error::Join(std::move(errors)));
}

}  // namespace kd::core
