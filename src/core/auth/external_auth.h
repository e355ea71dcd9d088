// ExternalAuth: the link between an auth record and a user account at an OAuth2 provider, as a
// record of "_externalAuths". A record links each provider at most once, and a provider account
// links to at most one record per collection (both are unique indexes of the collection).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_proxy.h"
#include "dbx/expression.h"

namespace kd::core {

inline constexpr char kExternalAuthsCollectionName[] = "_externalAuths";

class ExternalAuth : public BaseRecordProxy {
 public:
  ExternalAuth()
      : BaseRecordProxy(kExternalAuthsCollectionName,
                        "missing or invalid ExternalAuth ProxyRecord") {}

  std::string CollectionRef() const { return ProxyRecord()->GetString("collectionRef"); }
  void SetCollectionRef(std::string_view id) { Set("collectionRef", id); }
  std::string RecordRef() const { return ProxyRecord()->GetString("recordRef"); }
  void SetRecordRef(std::string_view id) { Set("recordRef", id); }
  std::string Provider() const { return ProxyRecord()->GetString("provider"); }
  void SetProvider(std::string_view name) { Set("provider", name); }
  std::string ProviderId() const { return ProxyRecord()->GetString("providerId"); }
  void SetProviderId(std::string_view id) { Set("providerId", id); }

 private:
  void Set(std::string_view key, std::string_view value) {
    ProxyRecord()->Set(std::string(key), boost::json::value(value));
  }
  friend std::shared_ptr<ExternalAuth> NewExternalAuth(const App& app);
};

using ExternalAuthPtr = std::shared_ptr<ExternalAuth>;

// An unsaved link of the "_externalAuths" collection.
ExternalAuthPtr NewExternalAuth(const App& app);

// The links of the auth record, newest first.
Result<std::vector<ExternalAuthPtr>> FindAllExternalAuthsByRecord(const App& app,
                                                                  const Record& auth);
// The links of every record of the auth collection, newest first.
Result<std::vector<ExternalAuthPtr>> FindAllExternalAuthsByCollection(const App& app,
                                                                      const Collection& collection);
// The first link with a non-empty provider id that matches the condition; "no rows" when none.
Result<ExternalAuthPtr> FindFirstExternalAuthByExpr(const App& app,
                                                   const dbx::ExpressionPtr& expr);

// Refuses to save a link whose provider is not one of the built-in providers.
void RegisterExternalAuthHooks(const App& app);

}  // namespace kd::core
