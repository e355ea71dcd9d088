/*
 * Creates, finds and deletes the sign-in origins of auth records. The list lookups go through
 * FindOrigins, which fixes the collection and the proxy type, so a caller supplies just a filter
 * and its parameters. The lookup by fingerprint fetches a single record and wraps it in a proxy
 * itself. Lookup errors are handed to the caller, and the delete works on the list that the lookup
 * by record returns.
 */
#include "core/auth/auth_origin.h"

#include "core/app/app.h"
#include "core/records/record_queries.h"

namespace kd::core {

namespace {

Result<std::vector<AuthOriginPtr>> FindOrigins(const App& app, std::string_view filter,
                                               const FilterParams& params) {
  return FindProxiesByFilter<AuthOrigin>(app, kAuthOriginsCollectionName, filter, params);
}

}  // namespace

AuthOriginPtr NewAuthOrigin(const App& app) {
  auto origin = std::make_shared<AuthOrigin>();
  // The accessors of AuthOrigin dereference the proxy record, so one is bound before the origin is
  // handed out.
  origin->BindNewRecord(app);
  return origin;
}

Result<std::vector<AuthOriginPtr>> FindAllAuthOriginsByRecord(const App& app, const Record& auth) {
  // Matches the collection id along with the record id, so equal record ids in two auth
  // collections stay apart. The record must have a collection, since its pointer is dereferenced
  // here.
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
  return FindProxyById<AuthOrigin>(app, kAuthOriginsCollectionName, id);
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
  auto origin = std::make_shared<AuthOrigin>();
  origin->SetProxyRecord(std::move(*record));
  return origin;
}

Result<> DeleteAllAuthOriginsByRecord(const App& app, const Record& auth) {
  auto origins = FindAllAuthOriginsByRecord(app, auth);
  if (!origins) return Fail(origins.error());
  return DeleteEach(app, *origins);
}

}  // namespace kd::core
