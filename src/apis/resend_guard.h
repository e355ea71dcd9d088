// Resend guards of the account mails: an entry of the application's store per record and mail
// kind, set once a mail went out, that keeps another one from going out for a while. An entry
// expires after its lifetime (a process-wide timer then removes it from the store) or is cleared
// early by the matching confirm.
//
// Thread safety: every function may be called from any thread. The timer holds no application
// alive: entries of an application that is gone are dropped.
#pragma once

#include <chrono>
#include <string>

#include "core/app/app.h"

namespace kd::apis {

inline constexpr std::chrono::seconds kResendGuardTime{120};

// "@limitVerificationEmail_" / "@limitPasswordResetEmail_" + collection id + record id.
std::string VerificationGuardKey(const core::Record& record);
std::string PasswordResetGuardKey(const core::Record& record);

// Sets (or renews) the guard under key for the lifetime.
void SetResendGuard(const core::App& app, const std::string& key,
                    std::chrono::milliseconds lifetime = kResendGuardTime);
// Whether the guard under key is set and has not expired.
bool HasResendGuard(const core::App& app, const std::string& key);
void ClearResendGuard(const core::App& app, const std::string& key);

}  // namespace kd::apis
