/*
 * Leads the operator of a fresh server to the page that creates the first superuser. RunInstaller
 * decides whether that is needed, finds or creates the placeholder record and hands it to the
 * installer callback. DefaultInstallerFunc is such a callback: it signs a token for the record and
 * shows the link built by InstallerURL.
 */
#include "apis/installer.h"

#include <fmt/color.h>

#include <cerrno>
#include <cstdio>

#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/expression.h"
#include "tools/osutils/browser.h"

namespace kd::apis {

// Strips every trailing slash, so "base//" and token "abc" give "base/_/#/kdinstal/abc". The token
// sits after the "#", a part browsers do not send to the server.
std::string InstallerURL(std::string_view base_url, std::string_view token) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/_/#/kdinstal/" + std::string(token);
}

Result<> DefaultInstallerFunc(core::App, std::shared_ptr<core::Record> superuser,
                              const std::string& base_url) {
  auto token = superuser->NewStaticAuthToken(kInstallerTokenDuration);
  if (!token) return Fail(token.error());
  const std::string url = InstallerURL(base_url, *token);
  (void)osutils::LaunchURL(url);  // a machine without a browser still gets the printed link

  fmt::print("\n{}\n",
             fmt::styled("(!) Launch the URL below in the browser if it hasn't been open already "
                         "to create your first superuser account:",
                         fmt::fg(fmt::terminal_color::magenta)));
  fmt::print("{}\n", fmt::styled(url, fmt::emphasis::bold | fmt::fg(fmt::terminal_color::cyan)));
  fmt::print("{}\n\n",
             fmt::styled(fmt::format("(you can also create your first superuser by running: {} "
                                     "superuser upsert EMAIL PASS)",
                                     program_invocation_name),
                         fmt::emphasis::italic | fmt::fg(fmt::terminal_color::bright_black)));
  // Stdout is usually block-buffered when it goes to a pipe or file, and the link could stay
  // unseen there.
  std::fflush(stdout);
  return {};
}

Result<> RunInstaller(const core::App& app, const std::string& base_url,
                      const core::InstallerFunc& installer) {
  // Counts superusers other than the placeholder, whose own record must not make the server look
  // set up.
  auto real = app.CountRecords(core::kSuperusersCollectionName,
                               {dbx::Not(dbx::HashExp({{"email", dbx::Value{std::string(
                                                                     core::kInstallerSuperuserEmail)}}}))});
  if (!real || *real > 0) return {};

  auto superuser =
      app.FindAuthRecordByEmail(core::kSuperusersCollectionName, core::kInstallerSuperuserEmail);
  if (!superuser) {
    // Only "no rows" means the placeholder is missing; another lookup error ends here instead of
    // leading to a new record.
    if (!superuser.error().Is(ErrNoRows())) return Fail(superuser.error());
    auto collection = app.FindCachedCollectionByNameOrId(core::kSuperusersCollectionName);
    if (!collection) return Fail(collection.error());
    auto created = core::NewRecord(*collection);
    created->SetEmail(core::kInstallerSuperuserEmail);
    // The password is not kept or shown here; the way in is the token made for the record.
    created->SetRandomPassword();
    if (auto r = app.Save(created); !r) return r;
    superuser = created;
  }
  return installer(app, *superuser, base_url);
}

}  // namespace kd::apis
