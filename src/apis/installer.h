// The first-run installer: while no real superuser exists, the server leads its operator to the
// dashboard page that creates one, signed in as a placeholder superuser for half an hour.
#pragma once

#include <memory>
#include <string>

#include "core/app/events.h"

namespace kd::apis {

// How long the installer's link signs its visitor in.
inline constexpr std::chrono::minutes kInstallerTokenDuration{30};

// The link of the installer page for the base URL and token: base URL without its trailing
// "/", then "/_/#/kdinstal/" and the token.
std::string InstallerURL(std::string_view base_url, std::string_view token);

// Opens the installer link, signed in as the placeholder superuser, in the browser and prints it.
Result<> DefaultInstallerFunc(core::App app, std::shared_ptr<core::Record> superuser,
                              const std::string& base_url);

// Calls the installer when the superusers collection holds no record but the placeholder (a
// counting error counts as "not needed"), creating the placeholder with a random password first
// when it is missing.
Result<> RunInstaller(const core::App& app, const std::string& base_url,
                      const core::InstallerFunc& installer);

}  // namespace kd::apis
