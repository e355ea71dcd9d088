// OTP: a one-time password mailed to an auth record, as a record of "_otps". Only the bcrypt
// hash of the password is stored; it lives until a sign-in uses it, its mail fails, it expires,
// or too many wrong passwords were given for it.
//
// The failure counts are process memory (thread-safe): they guard one OTP against guessing from
// many addresses at once, and are forgotten with the OTP.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/record_proxy.h"

namespace kd::core {

inline constexpr char kOTPsCollectionName[] = "_otps";
inline constexpr char kOTPCleanupJobId[] = "__kdOTPCleanup__";
// The digits a one-time password is drawn from.
inline constexpr char kOTPDigits[] = "1234567890";

class OTP : public BaseRecordProxy {
 public:
  OTP() : BaseRecordProxy(kOTPsCollectionName, "missing or invalid otp ProxyRecord") {}

  std::string CollectionRef() const { return ProxyRecord()->GetString("collectionRef"); }
  void SetCollectionRef(std::string_view id) {
    ProxyRecord()->Set("collectionRef", boost::json::value(id));
  }
  std::string RecordRef() const { return ProxyRecord()->GetString("recordRef"); }
  void SetRecordRef(std::string_view id) {
    ProxyRecord()->Set("recordRef", boost::json::value(id));
  }
  // The address the mail was delivered to; empty until a delivery succeeded.
  std::string SentTo() const { return ProxyRecord()->GetString("sentTo"); }
  void SetSentTo(std::string_view to) { ProxyRecord()->Set("sentTo", boost::json::value(to)); }
  // The plain password: hashed when the OTP is saved.
  void SetPassword(std::string_view password) { ProxyRecord()->SetPassword(password); }
  bool ValidatePassword(std::string_view password) const {
    return ProxyRecord()->ValidatePassword(password);
  }

  // Whether more than max_age has passed since it was created.
  bool HasExpired(std::chrono::seconds max_age) const;

 private:
  friend std::shared_ptr<OTP> NewOTP(const App& app);
};

using OTPPtr = std::shared_ptr<OTP>;

// An unsaved entry of the "_otps" collection.
OTPPtr NewOTP(const App& app);

// The OTPs of the auth record, newest first.
Result<std::vector<OTPPtr>> FindAllOTPsByRecord(const App& app, const Record& auth);
// The OTPs of every record of the auth collection, newest first.
Result<std::vector<OTPPtr>> FindAllOTPsByCollection(const App& app, const Collection& collection);
// "no rows" when there is none.
Result<OTPPtr> FindOTPById(const App& app, std::string_view id);
// Deletes each OTP of the record; the failures are joined into one error.
Result<> DeleteAllOTPsByRecord(const App& app, const Record& auth);
// Deletes, collection by collection, the OTPs older than their auth collection's OTP duration;
// the first failure stops.
Result<> DeleteExpiredOTPs(const App& app);

// Counts one more wrong password for the OTP id and returns the count so far.
int CountOTPFailure(const App& app, std::string_view otp_id);
// The wrong passwords counted for the OTP id.
int OTPFailureCount(const App& app, std::string_view otp_id);
// Forgets the wrong passwords of the OTP id (its OTP is gone).
void ForgetOTPFailures(const App& app, std::string_view otp_id);

}  // namespace kd::core
