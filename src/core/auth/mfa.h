// MFA: the first factor of a sign-in that needs a second one, as a record of "_mfas". It lives
// until a sign-in with another method consumes it, it expires, or its record's password changes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_proxy.h"

namespace kd::core {

inline constexpr char kMFAsCollectionName[] = "_mfas";
inline constexpr char kMFACleanupJobId[] = "__kdMFACleanup__";

class MFA : public BaseRecordProxy {
 public:
  MFA() : BaseRecordProxy(kMFAsCollectionName, "missing or invalid mfa ProxyRecord") {}

  std::string CollectionRef() const { return ProxyRecord()->GetString("collectionRef"); }
  void SetCollectionRef(std::string_view id) {
    ProxyRecord()->Set("collectionRef", boost::json::value(id));
  }
  std::string RecordRef() const { return ProxyRecord()->GetString("recordRef"); }
  void SetRecordRef(std::string_view id) { ProxyRecord()->Set("recordRef", boost::json::value(id)); }
  // The sign-in method of the first factor ("password", "otp", "oauth2").
  std::string Method() const { return ProxyRecord()->GetString("method"); }
  void SetMethod(std::string_view method) { ProxyRecord()->Set("method", boost::json::value(method)); }

  // Whether more than max_age has passed since it was created.
  bool HasExpired(std::chrono::seconds max_age) const;

 private:
  friend std::shared_ptr<MFA> NewMFA(const App& app);
};

using MFAPtr = std::shared_ptr<MFA>;

// An unsaved entry of the "_mfas" collection.
MFAPtr NewMFA(const App& app);

// The entries of the auth record, newest first.
Result<std::vector<MFAPtr>> FindAllMFAsByRecord(const App& app, const Record& auth);
// The entries of every record of the auth collection, newest first.
Result<std::vector<MFAPtr>> FindAllMFAsByCollection(const App& app, const Collection& collection);
// "no rows" when there is none.
Result<MFAPtr> FindMFAById(const App& app, std::string_view id);
// Deletes each entry of the record; the failures are joined into one error.
Result<> DeleteAllMFAsByRecord(const App& app, const Record& auth);
// Deletes, collection by collection, the entries older than their auth collection's MFA
// duration; the first failure stops.
Result<> DeleteExpiredMFAs(const App& app);

}  // namespace kd::core
