// POST /api/collections/{collection}/request-otp and /auth-with-otp: sign-in with a one-time
// password mailed to the record's address.
//
// Guessing is held back twice: a client address gets kMaxAttempts tries per record in each
// kAttemptsWindowSeconds, and an OTP takes kMaxFailuresPerOTP wrong passwords from all addresses
// together before it is deleted. An address without a record gets a decoy id that answers every
// later request as a real OTP would, so no sequence of answers tells whether an address exists.
#include <boost/json/object.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "apis/rate_limit.h"
#include "apis/record_auth.h"
#include "apis/record_auth_response.h"
#include "apis/request_body.h"
#include "core/auth/otp.h"
#include "core/collections/collection.h"
#include "core/fields/field_password.h"
#include "core/records/record.h"
#include "dbx/rows.h"
#include "mails/record_mails.h"
#include "tools/logger/logger.h"
#include "tools/routine/routine.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

namespace json = boost::json;

constexpr int64_t kMaxEmailLength = 255;
constexpr int64_t kMaxOTPIdLength = 255;
// bcrypt reads no more than 72 bytes of a password.
constexpr int64_t kMaxOTPPasswordLength = 71;
// Unexpired OTPs of a record beyond which the newest is answered again (and nothing is mailed).
constexpr size_t kMaxUnexpiredOTPs = 10;
constexpr int kMaxAttempts = 5;
constexpr int64_t kAttemptsWindowSeconds = 180;
constexpr int kMaxFailuresPerOTP = 5;
constexpr char kAttemptsLimiterPrefix[] = "@kd_otp_";
constexpr size_t kOTPIdLength = 15;
constexpr char kOTPIdAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kDecoysStoreKey[] = "__kdOTPDecoys__";
// Decoys kept at most; past it the expired ones go, and all of them if that is not enough.
constexpr size_t kMaxDecoys = 10000;

constexpr char kOTPDisabled[] = "The collection is not configured to allow OTP authentication.";
constexpr char kInvalidOTP[] = "Invalid or expired OTP";
constexpr char kTooManyAttempts[] = "Too many attempts, please try again later with a new OTP.";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The ids answered for addresses without a record, with what a real OTP would remember: when it
// was issued and its wrong passwords. Thread-safe.
class Decoys {
 public:
  struct Entry {
    std::string owner;  // collection id and address
    std::string collection_id;
    int64_t created = 0;
    int64_t duration = 0;  // the OTP duration when it was issued
    int failures = 0;
  };

  // The id to answer: the owner's newest when reuse is on and it already has the maximum of
  // unexpired ones, else a new one. issued tells which.
  std::string Issue(const std::string& collection_id, const std::string& owner, int64_t duration,
                    bool reuse, bool* issued) {
    const int64_t now = NowSeconds();
    std::lock_guard lock(mu_);
    auto& ids = by_owner_[owner];
    std::erase_if(ids, [&](const std::string& id) {
      auto it = by_id_.find(id);
      if (it != by_id_.end() && now - it->second.created <= duration) return false;
      if (it != by_id_.end()) by_id_.erase(it);
      return true;
    });
    if (reuse && ids.size() >= kMaxUnexpiredOTPs) {
      *issued = false;
      return ids.back();
    }
    if (by_id_.size() >= kMaxDecoys) Shrink(now);
    std::string id = security::RandomStringWithAlphabet(kOTPIdLength, kOTPIdAlphabet);
    by_id_[id] = Entry{owner, collection_id, now, duration, 0};
    by_owner_[owner].push_back(id);
    *issued = true;
    return id;
  }

  std::optional<Entry> Find(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }

  // Counts a wrong password; the decoy is forgotten once it has as many as a real OTP takes.
  int CountFailure(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return kMaxFailuresPerOTP;
    const int failures = ++it->second.failures;
    if (failures >= kMaxFailuresPerOTP) EraseLocked(it);
    return failures;
  }

  void Forget(const std::string& id) {
    std::lock_guard lock(mu_);
    if (auto it = by_id_.find(id); it != by_id_.end()) EraseLocked(it);
  }

 private:
  using Map = std::unordered_map<std::string, Entry>;

  void EraseLocked(Map::iterator it) {
    auto owner = by_owner_.find(it->second.owner);
    if (owner != by_owner_.end()) {
      std::erase(owner->second, it->first);
      if (owner->second.empty()) by_owner_.erase(owner);
    }
    by_id_.erase(it);
  }

  void Shrink(int64_t now) {
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      auto next = std::next(it);
      if (now - it->second.created > it->second.duration) EraseLocked(it);
      it = next;
    }
    if (by_id_.size() >= kMaxDecoys) {
      by_id_.clear();
      by_owner_.clear();
    }
  }

  std::mutex mu_;
  Map by_id_;  // guarded by mu_
  std::unordered_map<std::string, std::vector<std::string>>
      by_owner_;  // guarded by mu_; oldest first
};

std::shared_ptr<Decoys> AppDecoys(const core::App& app) {
  std::any value =
      app.Store().GetOrSet(kDecoysStoreKey, [] { return std::any(std::make_shared<Decoys>()); });
  const auto* decoys = std::any_cast<std::shared_ptr<Decoys>>(&value);
  return decoys ? *decoys : std::make_shared<Decoys>();
}

// The bcrypt cost of the stored OTP passwords.
int OTPHashCost(const core::App& app) {
  if (auto otps = app.FindCachedCollectionByNameOrId(core::kOTPsCollectionName)) {
    if (auto field =
            std::dynamic_pointer_cast<core::PasswordField>((*otps)->Fields.GetByName("password"));
        field && field->Cost > 0) {
      return static_cast<int>(field->Cost);
    }
  }
  return core::PasswordField::kDefaultCost;
}

// Spends the time a real OTP's hashing takes, so that a decoy is not answered faster.
void HashLikeARealOTP(const core::App& app, std::string_view password) {
  (void)core::BcryptHash(password, OTPHashCost(app));
}

// Spends the time a real OTP's password check takes.
void CompareLikeARealOTP(const core::App& app, std::string_view password) {
  static std::mutex mu;
  static std::unordered_map<int, std::string> hashes;  // guarded by mu: one per cost
  const int cost = OTPHashCost(app);
  std::string hash;
  {
    std::lock_guard lock(mu);
    auto it = hashes.find(cost);
    if (it == hashes.end()) {
      auto made = core::BcryptHash("kd-decoy-otp-never-matches", cost);
      it = hashes.emplace(cost, made ? *made : std::string()).first;
    }
    hash = it->second;
  }
  (void)core::BcryptCompare(hash, password);
}

// The key a decoy's owner is known by: the address in lower case, as the e-mail lookup of most
// collections compares it.
std::string DecoyOwner(const core::Collection& collection, std::string_view email) {
  return collection.Id + " " + strings::ToLowerASCII(email);
}

// The application outside any transaction the request may be in: mails are sent there.
Result<core::App> Unwrapped(const core::App& app) {
  auto root = app.Weak().Lock();
  if (!root) return Fail("the application is closed");
  return *root;
}

// Mails the OTP on a background task; when the mail fails the OTP goes, since nobody can use it.
void MailInBackground(const core::App& app, const std::shared_ptr<core::Record>& record,
                      const core::OTPPtr& otp, const std::string& password) {
  auto root = Unwrapped(app);
  if (!root) {
    app.Logger().Error("Failed to send OTP email", {{"error", root.error().Message()}});
    return;
  }
  routine::FireAndForget([app = *root, record = record->Clone(), otp, password] {
    auto sent = mails::SendRecordOTP(app, record, otp->Id(), password);
    if (sent) return;
    std::vector<Error> errors{sent.error()};
    if (auto r = app.Delete(otp); !r) errors.push_back(r.error());
    app.Logger().Error("Failed to send OTP email",
                       {{"error", Error::Join(std::move(errors)).Message()}});
  });
}

Result<> AnswerOTPId(core::RequestEvent& e, const std::string& id) {
  return e.JSON(200, json::object{{"otpId", id}});
}

// The final step of request-otp.
Result<> IssueOTP(core::RecordCreateOTPRequestEvent& e, const std::string& email) {
  const auto& config = e.collection->Auth.OTP;
  const bool reuse = !e.app.IsDev();

  if (!e.record) {
    bool issued = false;
    const std::string id = AppDecoys(e.app)->Issue(
        e.collection->Id, DecoyOwner(*e.collection, email), config.Duration, reuse, &issued);
    if (issued) HashLikeARealOTP(e.app, e.password);
    if (auto r = AnswerOTPId(e, id); !r) return r;
    return Failf("missing or invalid {} OTP auth record with email {}", e.collection->Name, email);
  }

  if (reuse) {
    auto existing = core::FindAllOTPsByRecord(e.app, *e.record);
    if (!existing) {
      return Fail(e.InternalServerError("Failed to fetch previous record OTPs.", existing.error()));
    }
    size_t unexpired = 0;
    for (const auto& otp : *existing) {
      if (otp->HasExpired(config.DurationTime())) continue;
      if (++unexpired < kMaxUnexpiredOTPs) continue;
      const std::string& newest = existing->front()->Id();
      e.app.Logger().Warn("Too many OTP requests - reusing the last issued",
                          {{"email", email}, {"recordId", e.record->Id}, {"otpId", otp->Id()}});
      return AnswerOTPId(e, newest);
    }
  }

  auto otp = core::NewOTP(e.app);
  otp->SetCollectionRef(e.collection->Id);
  otp->SetRecordRef(e.record->Id);
  otp->SetPassword(e.password);
  if (auto r = e.app.Save(otp); !r) return r;
  // The OTP is stored before its mail starts: the mail's own bookkeeping finds it.
  MailInBackground(e.app, e.record, otp, e.password);
  return AnswerOTPId(e, otp->Id());
}

struct OTPForm {
  std::string otp_id;
  std::string password;
};

Result<> ValidateForm(const OTPForm& form) {
  validation::Collector errors;
  auto text = [&](const std::string& key, const std::string& value, int64_t max) {
    if (value.empty()) {
      errors.Add(key, validation::Required());
    } else if (strings::CountCodePoints(value) > max) {
      errors.Add(key, validation::LengthOutOfRange(1, max));
    }
  };
  text("otpId", form.otp_id, kMaxOTPIdLength);
  text("password", form.password, kMaxOTPPasswordLength);
  return errors.Finish();
}

Error InvalidOTP(core::RequestEvent& e, std::string_view reason) {
  return e.BadRequestError(kInvalidOTP, Error(std::string(reason)));
}

// Counts the attempt of the request's client for the limiter key; false when refused.
bool ConsumeAttempt(core::RequestEvent& e, const std::string& key) {
  const std::string client = e.RealIP();
  if (client.empty()) {
    e.app.Logger().Warn("Empty rate limit client key");
    return true;
  }
  return ConsumeLimiter(e.app, kAttemptsLimiterPrefix + key, kMaxAttempts, kAttemptsWindowSeconds,
                        client);
}

// A sign-in with a decoy id meets every check a real OTP would put it through and fails the
// password check.
Result<> RefuseDecoy(core::RequestEvent& e, const core::Collection& collection,
                     const std::string& id, const Decoys::Entry& decoy,
                     const std::string& password) {
  auto decoys = AppDecoys(e.app);
  if (decoy.collection_id != collection.Id) {
    return Fail(InvalidOTP(e, "the OTP is for a different collection"));
  }
  if (NowSeconds() - decoy.created > collection.Auth.OTP.Duration) {
    decoys->Forget(id);
    return Fail(InvalidOTP(e, "the OTP is expired"));
  }
  if (!ConsumeAttempt(e, decoy.owner)) return Fail(e.TooManyRequestsError(kTooManyAttempts));
  CompareLikeARealOTP(e.app, password);
  if (decoys->CountFailure(id) >= kMaxFailuresPerOTP) {
    return Fail(e.TooManyRequestsError(kTooManyAttempts));
  }
  return Fail(InvalidOTP(e, "incorrect password"));
}

// The OTP is deleted once it has taken kMaxFailuresPerOTP wrong passwords.
Result<> RefuseTooManyFailures(core::RequestEvent& e, const core::OTPPtr& otp) {
  if (auto r = e.app.Delete(otp); !r) {
    e.app.Logger().Error("Failed to delete guessed OTP",
                         {{"error", r.error().Message()}, {"otpId", otp->Id()}});
  }
  return Fail(e.TooManyRequestsError(kTooManyAttempts));
}

// The final step of auth-with-otp.
Result<> SignInWithOTP(core::RecordAuthWithOTPRequestEvent& e) {
  if (!e.record || !e.otp) return Fail(InvalidOTP(e, "missing OTP or auth record"));
  const std::string& email = e.record->Email();
  if (!e.record->Verified() && !e.otp->SentTo().empty() && e.otp->SentTo() == email) {
    e.record->SetVerified(true);
    if (auto r = e.app.Save(e.record); !r) {
      e.record->SetVerified(false);
      e.app.Logger().Error(
          "Failed to update record verified state after successful OTP validation",
          {{"error", r.error().Message()}, {"otpId", e.otp->Id()}, {"recordId", e.record->Id}});
    }
  }
  if (auto r = e.app.Delete(e.otp); !r) {
    e.app.Logger().Error("Failed to delete used OTP",
                         {{"error", r.error().Message()}, {"otpId", e.otp->Id()}});
  }
  return RecordAuthResponse(e, e.record, kAuthMethodOTP);
}

}  // namespace

Result<> RecordRequestOTP(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  const auto& config = (*collection)->Auth.OTP;
  if (!config.Enabled) return Fail(e.ForbiddenError(kOTPDisabled));

  std::string email;
  BodyFields body;
  body.Text("email", &email);
  if (auto r = ReadBody(e, body); !r) return r;
  validation::Collector errors;
  if (email.empty()) {
    errors.Add("email", validation::Required());
  } else if (strings::CountCodePoints(email) > kMaxEmailLength) {
    errors.Add("email", validation::LengthOutOfRange(1, kMaxEmailLength));
  } else if (!validation::IsEmail(email)) {
    errors.Add("email", validation::NotAnEmail());
  }
  if (auto r = ValidatedBody(e, errors.Finish()); !r) return r;

  core::RecordPtr record;
  if (auto found = e.app.FindAuthRecordByEmail(*collection, email); found) {
    record = std::move(*found);
  } else if (!found.error().Is(dbx::ErrNoRows())) {
    return Fail(e.InternalServerError("", found.error()));
  }

  core::RecordCreateOTPRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = std::move(record);
  event.password = security::RandomStringWithAlphabet(
      static_cast<size_t>(std::max<int64_t>(config.Length, 0)), core::kOTPDigits);
  return e.app.OnRecordRequestOTPRequest().Trigger(
      event, [email](core::RecordCreateOTPRequestEvent& ev) { return IssueOTP(ev, email); });
}

Result<> RecordAuthWithOTP(core::RequestEvent& e) {
  auto collection = FindAuthCollectionFromPath(e);
  if (!collection) return Fail(collection.error());
  const auto& config = (*collection)->Auth.OTP;
  if (!config.Enabled) return Fail(e.ForbiddenError(kOTPDisabled));

  OTPForm form;
  BodyFields body;
  body.Text("otpId", &form.otp_id).Text("password", &form.password);
  if (auto r = ReadBody(e, body); !r) return r;
  if (auto r = ValidatedBody(e, ValidateForm(form)); !r) return r;
  e.Set(core::kRequestInfoContextKey, std::string(kAuthMethodOTP));

  auto otp = core::FindOTPById(e.app, form.otp_id);
  if (!otp) {
    if (!otp.error().Is(dbx::ErrNoRows())) return Fail(InvalidOTP(e, otp.error().Message()));
    if (auto decoy = AppDecoys(e.app)->Find(form.otp_id)) {
      return RefuseDecoy(e, **collection, form.otp_id, *decoy, form.password);
    }
    return Fail(InvalidOTP(e, "missing OTP"));
  }
  if ((*otp)->CollectionRef() != (*collection)->Id) {
    return Fail(InvalidOTP(e, "the OTP is for a different collection"));
  }
  if ((*otp)->HasExpired(config.DurationTime())) return Fail(InvalidOTP(e, "the OTP is expired"));
  auto record = e.app.FindRecordById(*collection, (*otp)->RecordRef());
  if (!record) {
    return Fail(e.BadRequestError(kInvalidOTP, record.error().Wrap("missing auth record")));
  }

  if (!ConsumeAttempt(e, (*record)->Id)) return Fail(e.TooManyRequestsError(kTooManyAttempts));
  // An OTP whose deletion failed after its last allowed failure stays refused.
  if (core::OTPFailureCount(e.app, (*otp)->Id()) >= kMaxFailuresPerOTP) {
    return RefuseTooManyFailures(e, *otp);
  }
  if (!(*otp)->ValidatePassword(form.password)) {
    if (core::CountOTPFailure(e.app, (*otp)->Id()) >= kMaxFailuresPerOTP) {
      return RefuseTooManyFailures(e, *otp);
    }
    return Fail(InvalidOTP(e, "incorrect password"));
  }

  core::RecordAuthWithOTPRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.collection = *collection;
  event.record = std::move(*record);
  event.otp = std::move(*otp);
  return e.app.OnRecordAuthWithOTPRequest().Trigger(
      event, [](core::RecordAuthWithOTPRequestEvent& ev) { return SignInWithOTP(ev); });
}

}  // namespace kd::apis
