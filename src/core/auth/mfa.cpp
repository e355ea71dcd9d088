/*
 * Creates, finds and deletes pending first factors of sign-ins. The lookups share FindMFAs, and
 * both delete functions start from such a lookup. Age is judged in two places that have to agree:
 * HasExpired tests one entry against a given limit, and DeleteExpiredMFAs puts the same strict
 * comparison into a filter.
 */
#include "core/auth/mfa.h"

#include "core/app/app.h"
#include "core/records/record_queries.h"

namespace kd::core {

namespace {

Result<std::vector<MFAPtr>> FindMFAs(const App& app, std::string_view filter,
                                     const FilterParams& params) {
  return FindProxiesByFilter<MFA>(app, kMFAsCollectionName, filter, params);
}

}  // namespace

bool MFA::HasExpired(std::chrono::seconds max_age) const {
  // Strictly greater: with max_age of 300 seconds, an entry exactly 300 seconds old has not
  // expired yet.
  return types::NowDateTime().Sub(Created()) > max_age;
}

MFAPtr NewMFA(const App& app) {
  auto mfa = std::make_shared<MFA>();
  mfa->BindNewRecord(app);
  return mfa;
}

Result<std::vector<MFAPtr>> FindAllMFAsByRecord(const App& app, const Record& auth) {
  return FindMFAs(app, "collectionRef = {:collectionId} && recordRef = {:recordId}",
                  {{"collectionId", boost::json::value(auth.Collection()->Id)},
                   {"recordId", boost::json::value(auth.Id)}});
}

Result<std::vector<MFAPtr>> FindAllMFAsByCollection(const App& app, const Collection& collection) {
  return FindMFAs(app, "collectionRef = {:collectionId}",
                  {{"collectionId", boost::json::value(collection.Id)}});
}

Result<MFAPtr> FindMFAById(const App& app, std::string_view id) {
  return FindProxyById<MFA>(app, kMFAsCollectionName, id);
}

Result<> DeleteAllMFAsByRecord(const App& app, const Record& auth) {
  auto mfas = FindAllMFAsByRecord(app, auth);
  if (!mfas) return Fail(mfas.error());
  return DeleteEach(app, *mfas);
}

Result<> DeleteExpiredMFAs(const App& app) {
  auto collections = app.FindCachedAuthCollections();
  if (!collections) return Fail(collections.error());
  for (const auto& collection : *collections) {
    // Computed per collection because each has its own duration. At 12:00:00 with a duration of
    // 300 seconds the cutoff is 11:55:00: an entry created at 11:54:59 is deleted, one created at
    // exactly 11:55:00 stays.
    const auto cutoff = types::NowDateTime().Add(-collection->Auth.MFA.DurationTime());
    auto expired = FindMFAs(app, "collectionRef = {:collectionId} && created < {:date}",
                            {{"collectionId", boost::json::value(collection->Id)},
                             {"date", boost::json::value(cutoff.String())}});
    if (!expired) return Fail(expired.error());
    for (auto& mfa : *expired) {
      // Returning here also leaves the remaining collections untouched; nothing in this function
      // undoes the deletes already made.
      if (auto r = app.Delete(mfa); !r) return r;
    }
  }
  return {};
}

}  // namespace kd::core
