// AuthOrigin: a device an auth record has signed in from, as a record of "_authOrigins". The
// fingerprint names the device (client address and browser); a record keeps a few of them so
// that a sign-in from an unknown one can be told to its owner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_proxy.h"

namespace kd::core {

inline constexpr char kAuthOriginsCollectionName[] = "_authOrigins";

class AuthOrigin : public BaseRecordProxy {
 public:
  AuthOrigin() : BaseRecordProxy(kAuthOriginsCollectionName, "missing or invalid AuthOrigin ProxyRecord") {}

  std::string CollectionRef() const { return ProxyRecord()->GetString("collectionRef"); }
  void SetCollectionRef(std::string_view id) { ProxyRecord()->Set("collectionRef", boost::json::value(id)); }
  std::string RecordRef() const { return ProxyRecord()->GetString("recordRef"); }
  void SetRecordRef(std::string_view id) { ProxyRecord()->Set("recordRef", boost::json::value(id)); }
  std::string Fingerprint() const { return ProxyRecord()->GetString("fingerprint"); }
  void SetFingerprint(std::string_view fingerprint) {
    ProxyRecord()->Set("fingerprint", boost::json::value(fingerprint));
  }

 private:
  friend std::shared_ptr<AuthOrigin> NewAuthOrigin(const App& app);
};

using AuthOriginPtr = std::shared_ptr<AuthOrigin>;

// An unsaved origin of the "_authOrigins" collection.
AuthOriginPtr NewAuthOrigin(const App& app);

// The origins of the auth record, newest first.
Result<std::vector<AuthOriginPtr>> FindAllAuthOriginsByRecord(const App& app, const Record& auth);
// The origins of every record of the auth collection, newest first.
Result<std::vector<AuthOriginPtr>> FindAllAuthOriginsByCollection(const App& app,
                                                                  const Collection& collection);
// "no rows" when there is none.
Result<AuthOriginPtr> FindAuthOriginById(const App& app, std::string_view id);
Result<AuthOriginPtr> FindAuthOriginByRecordAndFingerprint(const App& app, const Record& auth,
                                                           std::string_view fingerprint);
// Deletes each origin of the record; the failures are joined into one error.
Result<> DeleteAllAuthOriginsByRecord(const App& app, const Record& auth);

}  // namespace kd::core
