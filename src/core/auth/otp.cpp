/*
 * Creates, finds and deletes one-time passwords, and counts the wrong passwords given for each.
 * The OTPs are records, reached through FindOTPs and the proxy helpers. The counts are kept apart
 * from them in one OTPFailures object, which lives in the app's store and is created on first use.
 * The three counting functions at the end fetch it through Failures and have a fallback for when
 * it can't be had.
 */
#include "core/auth/otp.h"

#include <mutex>
#include <unordered_map>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/records/record_queries.h"

namespace kd::core {

namespace {

constexpr char kOTPFailuresStoreKey[] = "__kdOTPFailures__";

Result<std::vector<OTPPtr>> FindOTPs(const App& app, std::string_view filter,
                                     const FilterParams& params) {
  return FindProxiesByFilter<OTP>(app, kOTPsCollectionName, filter, params);
}

// Wrong passwords per OTP id.
class OTPFailures {
 public:
  int Count(std::string_view id) {
    std::lock_guard lock(mu_);
    // operator[] starts an unknown id at 0, so the first wrong password returns 1 and the second
    // 2. Adding and reading happen under one lock, so two simultaneous failures get different
    // counts.
    return ++counts_[std::string(id)];
  }
  int Get(std::string_view id) {
    std::lock_guard lock(mu_);
    // Uses find rather than operator[], so asking about an id that has no failures adds no entry
    // to the map.
    auto it = counts_.find(std::string(id));
    return it == counts_.end() ? 0 : it->second;
  }
  void Forget(std::string_view id) {
    std::lock_guard lock(mu_);
    counts_.erase(std::string(id));
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> counts_;  // guarded by mu_
};

std::shared_ptr<OTPFailures> Failures(const App& app) {
  // GetOrSet makes later calls get the object stored by the first one; a counter made per call
  // would start from 0 each time.
  std::any value = app.Store().GetOrSet(kOTPFailuresStoreKey,
                                        [] { return std::any(std::make_shared<OTPFailures>()); });
  // The pointer form of any_cast yields null instead of throwing when the key holds a value of
  // another type. The returned shared_ptr is a copy, so the counter outlives the local value.
  const auto* failures = std::any_cast<std::shared_ptr<OTPFailures>>(&value);
  return failures ? *failures : nullptr;
}

}  // namespace

bool OTP::HasExpired(std::chrono::seconds max_age) const {
  // An OTP exactly max_age old is still valid; the strict comparison matches the "created < date"
  // filter of DeleteExpiredOTPs.
  return types::NowDateTime().Sub(Created()) > max_age;
}

OTPPtr NewOTP(const App& app) {
  auto otp = std::make_shared<OTP>();
  otp->BindNewRecord(app);
  return otp;
}

Result<std::vector<OTPPtr>> FindAllOTPsByRecord(const App& app, const Record& auth) {
  return FindOTPs(app, "collectionRef = {:collectionId} && recordRef = {:recordId}",
                  {{"collectionId", boost::json::value(auth.Collection()->Id)},
                   {"recordId", boost::json::value(auth.Id)}});
}

Result<std::vector<OTPPtr>> FindAllOTPsByCollection(const App& app, const Collection& collection) {
  return FindOTPs(app, "collectionRef = {:collectionId}",
                  {{"collectionId", boost::json::value(collection.Id)}});
}

Result<OTPPtr> FindOTPById(const App& app, std::string_view id) {
  return FindProxyById<OTP>(app, kOTPsCollectionName, id);
}

Result<> DeleteAllOTPsByRecord(const App& app, const Record& auth) {
  auto otps = FindAllOTPsByRecord(app, auth);
  if (!otps) return Fail(otps.error());
  return DeleteEach(app, *otps);
}

Result<> DeleteExpiredOTPs(const App& app) {
  auto collections = app.FindCachedAuthCollections();
  if (!collections) return Fail(collections.error());
  for (const auto& collection : *collections) {
    // The cutoff is the oldest creation time still kept. With a duration of 180 seconds at
    // 12:00:00 it is 11:57:00, so an OTP created at 11:56:59 is deleted.
    const auto cutoff = types::NowDateTime().Add(-collection->Auth.OTP.DurationTime());
    auto expired = FindOTPs(app, "collectionRef = {:collectionId} && created < {:date}",
                            {{"collectionId", boost::json::value(collection->Id)},
                             {"date", boost::json::value(cutoff.String())}});
    if (!expired) return Fail(expired.error());
    for (auto& otp : *expired) {
      if (auto r = app.Delete(otp); !r) return r;
    }
  }
  return {};
}

int CountOTPFailure(const App& app, std::string_view otp_id) {
  auto failures = Failures(app);
  // Without the counter the address limit still holds; count as the first failure.
  return failures ? failures->Count(otp_id) : 1;
}

int OTPFailureCount(const App& app, std::string_view otp_id) {
  auto failures = Failures(app);
  // Reports 0 without a counter, the same as for an id with no failures.
  return failures ? failures->Get(otp_id) : 0;
}

void ForgetOTPFailures(const App& app, std::string_view otp_id) {
  if (auto failures = Failures(app)) failures->Forget(otp_id);
}

}  // namespace kd::core
