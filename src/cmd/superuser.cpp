/*
 * Builds the superuser command group and runs its account operations on the _superusers
 * collection. A table in AddSuperuserCommand pairs each sub-command with a function, and
 * AddSubCommand hands that function the parsed arguments. The functions check their arguments
 * first, then load what they need, save or delete through the application and print a coloured
 * message. Failures travel back as Result values and become command-line errors only in the
 * callback.
 */
#include "cmd/superuser.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/records/record_queries.h"
#include "dbx/rows.h"
#include "tools/osutils/terminal.h"
#include "tools/security/random.h"
#include "tools/types/quote.h"
#include "tools/validation/validation.h"

namespace kd::cmd {
namespace {

using core::App;
using core::RecordPtr;
using types::QuoteGo;
using Args = std::vector<std::string>;

constexpr char kSuperusers[] = "_superusers";
constexpr char kOtps[] = "_otps";
constexpr char kOTPDigits[] = "1234567890";
constexpr char kStdinPassword[] = "-";

constexpr char kMissingCredentials[] = "Missing email and password arguments.";
constexpr char kInvalidEmail[] = "Missing or invalid email address.";
constexpr char kInvalidEmailArg[] = "Invalid or missing email address.";

// An error whose message embeds the cause's, keeping the cause for Is/As.
std::unexpected<Error> FailWith(std::string message, const Error& cause) {
  return Fail(Error::Wrapped(std::move(message), cause));
}

// The line in the colour, then its line break (outside the colour codes).
void PrintLine(std::string_view line, int color) {
  std::string out = osutils::Colorize(stdout, line, color) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void PrintGreen(std::string_view line) { PrintLine(line, osutils::kGreen); }

// The e-mail and password of upsert, create and update, checked before anything is read or
// changed. A password of "-" is one line of standard input, so that scripts can keep it out of
// the process list and the shell history.
struct Credentials {
  std::string email;
  std::string password;
};

std::string ReadPasswordLine() {
  std::string line;
  // At end of input or on a read error the line is empty, which ParseCredentials then reports as
  // missing credentials.
  if (!std::getline(std::cin, line)) line.clear();
  // getline drops only the newline, so input with Windows line ends would leave a carriage return
  // in the password: "secret\r" becomes "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Exactly two arguments are accepted, and the e-mail is checked before standard input is touched,
// so a bad address fails without waiting for a password.
Result<Credentials> ParseCredentials(const Args& args) {
  if (args.size() != 2) return Fail(kMissingCredentials);
  if (args[0].empty() || !validation::IsEmail(args[0])) return Fail(kInvalidEmail);
  Credentials credentials{args[0], args[1]};
  if (credentials.password == kStdinPassword) credentials.password = ReadPasswordLine();
  // Tested after the substitution, so that an empty argument and an empty line of input are
  // refused alike.
  if (credentials.password.empty()) return Fail(kMissingCredentials);
  return credentials;
}

Result<std::string> ParseEmailArg(const Args& args) {
  // The test for an empty list comes first because args[0] may be read only when there is an
  // argument.
  if (args.empty() || args[0].empty() || !validation::IsEmail(args[0])) {
    return Fail(kInvalidEmailArg);
  }
  return args[0];
}

Result<std::shared_ptr<const core::Collection>> SuperusersCollection(const App& app) {
  auto collection = app.FindCachedCollectionByNameOrId(kSuperusers);
  if (!collection) {
    return FailWith(fmt::format("Failed to fetch {} collection: {}.", QuoteGo(kSuperusers),
                                collection.error().Message()),
                    collection.error());
  }
  return collection;
}

// The superuser with the e-mail; null when there is none.
Result<RecordPtr> FindSuperuser(const App& app, const std::string& email) {
  auto record = app.FindAuthRecordByEmail(kSuperusers, email);
  if (record) return record;
  // Only "no rows" means absence. It becomes a successful null, so that callers can tell a missing
  // account from a failed query, which stays an error.
  if (record.error().Is(dbx::ErrNoRows())) return RecordPtr{};
  return FailWith(
      fmt::format("Failed to fetch superuser {}: {}", QuoteGo(email), record.error().Message()),
      record.error());
}

// An existing superuser; its absence is the failure.
Result<RecordPtr> RequireSuperuser(const App& app, const std::string& email) {
  auto record = FindSuperuser(app, email);
  if (!record) return record;
  // After this check a successful result holds a non-null record; Update and CreateOTP rely on
  // that when they dereference it.
  if (*record == nullptr) return Failf("Superuser with email {} doesn't exist.", QuoteGo(email));
  return record;
}

Result<> Upsert(const App& app, const Args& args) {
  auto credentials = ParseCredentials(args);
  if (!credentials) return Fail(credentials.error());
  auto collection = SuperusersCollection(app);
  if (!collection) return Fail(collection.error());
  auto record = FindSuperuser(app, credentials->email);
  if (!record) return Fail(record.error());
  // One Save serves both cases: a found record is changed in place, otherwise a new record of the
  // collection gets the same two fields.
  RecordPtr superuser = *record ? *record : core::NewRecord(*collection);
  // On a found record this also takes over the given spelling of the e-mail, which can differ in
  // letter case when the lookup ignores case.
  superuser->SetEmail(credentials->email);
  superuser->SetPassword(credentials->password);
  if (auto r = app.Save(superuser); !r) {
    return FailWith(fmt::format("Failed to upsert superuser account: {}.", r.error().Message()),
                    r.error());
  }
  PrintGreen(fmt::format("Successfully saved superuser {}!", QuoteGo(superuser->Email())));
  return {};
}

// Makes no lookup for an existing account, unlike Upsert: a duplicate e-mail is left to Save to
// judge, and its error is passed on.
Result<> Create(const App& app, const Args& args) {
  auto credentials = ParseCredentials(args);
  if (!credentials) return Fail(credentials.error());
  auto collection = SuperusersCollection(app);
  if (!collection) return Fail(collection.error());
  RecordPtr superuser = core::NewRecord(*collection);
  superuser->SetEmail(credentials->email);
  superuser->SetPassword(credentials->password);
  if (auto r = app.Save(superuser); !r) {
    return FailWith(fmt::format("Failed to create new superuser account: {}.", r.error().Message()),
                    r.error());
  }
  PrintGreen(fmt::format("Successfully created new superuser {}!", QuoteGo(superuser->Email())));
  return {};
}

// The e-mail only finds the account and is not changed; an unknown one is a failure here, where
// Upsert would create the account.
Result<> Update(const App& app, const Args& args) {
  auto credentials = ParseCredentials(args);
  if (!credentials) return Fail(credentials.error());
  auto superuser = RequireSuperuser(app, credentials->email);
  if (!superuser) return Fail(superuser.error());
  (*superuser)->SetPassword(credentials->password);
  if (auto r = app.Save(*superuser); !r) {
    return FailWith(fmt::format("Failed to change superuser {} password: {}.",
                                QuoteGo((*superuser)->Email()), r.error().Message()),
                    r.error());
  }
  PrintGreen(
      fmt::format("Successfully changed superuser {} password!", QuoteGo((*superuser)->Email())));
  return {};
}

Result<> Delete(const App& app, const Args& args) {
  auto email = ParseEmailArg(args);
  if (!email) return Fail(email.error());
  auto superuser = FindSuperuser(app, *email);
  if (!superuser) return Fail(superuser.error());
  // Deleting an absent account counts as success: a yellow notice is printed and the command ends
  // normally, so a script can repeat it.
  if (*superuser == nullptr) {
    PrintLine(fmt::format("Superuser {} is missing or already deleted.", QuoteGo(*email)),
              osutils::kYellow);
    return {};
  }
  if (auto r = app.Delete(*superuser); !r) {
    return FailWith(fmt::format("Failed to delete superuser {}: {}.",
                                QuoteGo((*superuser)->Email()), r.error().Message()),
                    r.error());
  }
  // The record object is still held here after its row is gone, so its e-mail can be printed.
  PrintGreen(fmt::format("Successfully deleted superuser {}!", QuoteGo((*superuser)->Email())));
  return {};
}

// Saves a record in _otps that points to the superuser by collection id and record id, with the
// generated digits as its password. The digits are printed only after the save succeeded, so a
// failed save shows no password.
Result<> CreateOTP(const App& app, const Args& args) {
  auto email = ParseEmailArg(args);
  if (!email) return Fail(email.error());
  auto superuser = RequireSuperuser(app, *email);
  if (!superuser) return Fail(superuser.error());
  const auto& collection = (*superuser)->Collection();
  const core::OTPConfig& config = collection->Auth.OTP;
  if (!config.Enabled) return Fail("OTP is not enabled for the _superusers collection.");

  // A negative length is raised to 0 before the cast, since -1 would turn into a huge size_t. A
  // length of 8 gives eight digits.
  std::string password = security::RandomStringWithAlphabet(
      static_cast<size_t>(std::max<int64_t>(config.Length, 0)), kOTPDigits);
  auto otps = app.FindCachedCollectionByNameOrId(kOtps);
  if (!otps) {
    return FailWith(fmt::format("Failed to create OTP: {}", otps.error().Message()), otps.error());
  }
  RecordPtr otp = core::NewRecord(*otps);
  otp->Set("collectionRef", boost::json::value(collection->Id));
  otp->Set("recordRef", boost::json::value((*superuser)->Id));
  otp->SetPassword(password);
  if (auto r = app.Save(otp); !r) {
    return FailWith(fmt::format("Failed to create OTP: {}", r.error().Message()), r.error());
  }

  osutils::PrintColoredOn(
      stdout,
      fmt::format("Successfully created OTP for superuser {}:", QuoteGo((*superuser)->Email())),
      osutils::kBlack, osutils::kBgGreen);
  PrintGreen(fmt::format("\n├─ Id:    {}", otp->Id));
  PrintGreen(fmt::format("├─ Pass:  {}", password));
  // The validity shown is the collection's configured duration in seconds; this function does not
  // write it to the OTP record.
  PrintGreen(fmt::format("└─ Valid: {}s\n\n", config.Duration));
  return {};
}

// One row of the command table. with_password shapes only the help texts; the number of arguments
// is checked by the run function itself.
struct SubCommand {
  const char* name;
  const char* description;
  bool with_password;  // email and password arguments, else the email only
  Result<> (*run)(const App&, const Args&);
};

void AddSubCommand(CLI::App& group, const std::string& program, const App& app,
                   const SubCommand& spec) {
  // Shared between the option, which fills it during parsing, and the callback, which runs after
  // this function has returned.
  auto args = std::make_shared<Args>();
  CLI::App* sub = group.add_subcommand(spec.name, spec.description);
  // A vector option takes any number of values, so a wrong count reaches the run function and gets
  // its message, not the library's.
  sub->add_option("args", *args)->option_text(spec.with_password ? "email password" : "email");
  sub->footer(fmt::format("Example:\n  {} superuser {} test@example.com{}", program, spec.name,
                          spec.with_password ? " 1234567890" : ""));
  // Copies the function pointer instead of capturing spec: the table is a local array of
  // AddSuperuserCommand and is gone when the callback runs.
  sub->callback([app, args, run = spec.run] {
    ThrowOnError(RequireBootstrapped(app));
    ThrowOnError(run(app, *args));
  });
}

}  // namespace

void AddSuperuserCommand(CLI::App& root, const core::App& app) {
  const SubCommand commands[] = {
      {"upsert", "Creates, or updates if email exists, a single superuser", true, Upsert},
      {"create", "Creates a new superuser", true, Create},
      {"update", "Changes the password of a single superuser", true, Update},
      {"delete", "Deletes an existing superuser", false, Delete},
      {"otp", "Creates a new OTP for the specified superuser", false, CreateOTP},
  };

  // The parent command owns the group, so the raw pointer captured below stays valid for as long
  // as the callback can run.
  CLI::App* group = root.add_subcommand("superuser", "Manage superusers");
  for (const SubCommand& command : commands) AddSubCommand(*group, root.get_name(), app, command);
  // The group does nothing by itself: show what it offers.
  group->callback([group, program = root.get_name()] {
    // Without arguments get_subcommands returns the sub-commands that were parsed. A bare
    // "superuser" therefore prints the help, while "superuser create ..." does not, although the
    // group's callback runs then too.
    if (group->get_subcommands().empty()) std::fputs(group->help(program).c_str(), stdout);
  });
}

}  // namespace kd::cmd
