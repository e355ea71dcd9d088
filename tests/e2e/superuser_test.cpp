// The superuser commands against a real data directory: what they store, print and refuse.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <regex>

#include "support/test_support.h"

namespace kd {
namespace {

using test::KeldraBinary;
using test::TempDir;

// Each step runs the executable as a process of its own, then compares its exit status and output
// with the rows left in data.db. Superuser builds and runs the command, Rows and its helpers read
// the database between runs, and Exec writes to it for a setting the tests need. A command has
// ended before its results are read, so no waiting is needed. Each test has its own directory and
// creates its first account before anything else.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};
constexpr char kEmail[] = "test@example.com";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `keldra --dir <data> superuser <args>`; with stdin_text, that text is piped to it.
Outcome Superuser(const TempDir& dir, const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_text = std::nullopt) {
  std::vector<std::string> argv;
  if (stdin_text) {
    // The shell takes the text as $0 and the command appended below as "$@". printf '%s' passes
    // the text on unchanged and adds no line break. A pipeline's status is that of its last
    // command, so the caller still sees keldra's own.
    argv = {"/bin/sh", "-c", "printf '%s' \"$0\" | \"$@\"", *stdin_text};
  }
  argv.insert(argv.end(), {KeldraBinary(), "--dir", dir.Join("data"), "superuser"});
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome o;
  o.status = test::Run(argv, kEnv, dir.path(), &o.out, &o.err);
  return o;
}

// Every row of the query, its columns joined by '|'.
std::vector<std::string> Rows(const TempDir& dir, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Opened read-only, so a missing database gives no rows and is not created by the check.
  if (sqlite3_open_v2(dir.Join("data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const auto* text = sqlite3_column_text(stmt, i);
          if (i > 0) row += '|';
          // NULL becomes empty text, so the number of separators stays the same in every row.
          row += text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

void Exec(const TempDir& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT leaves only this function; the caller goes on, with the failure recorded.
  ASSERT_EQ(sqlite3_open(dir.Join("data/data.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Includes the password hashes, so comparing two results also reveals a changed password. The
// fixed order makes them comparable.
std::vector<std::string> Superusers(const TempDir& dir) {
  return Rows(dir, "SELECT id, email, password FROM _superusers ORDER BY email");
}

std::string PasswordHash(const TempDir& dir, const std::string& email) {
  auto rows = Rows(dir, "SELECT password FROM _superusers WHERE email = '" + email + "'");
  // Anything but exactly one account gives an empty string, which BcryptMatches rejects.
  return rows.size() == 1 ? rows[0] : "";
}

// Whether the hash is a bcrypt hash of the password.
bool BcryptMatches(const std::string& hash, const std::string& password) {
  // crypt_r picks its method by the prefix, so without this test a hash of another kind could
  // match too.
  if (!hash.starts_with("$2")) return false;
  crypt_data data{};
  // The stored hash serves as the setting: its salt and cost are read from it, and the right
  // password gives the same string again.
  const char* out = crypt_r(password.c_str(), hash.c_str(), &data);
  return out != nullptr && hash == out;
}

TEST(SuperuserE2E, UpsertCreatesThenChangesOnlyThePassword) {
  TempDir dir;
  Outcome first = Superuser(dir, {"upsert", kEmail, "1234567890"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Successfully saved superuser \"test@example.com\"!\n");
  // Leaves the password out, so that this row can be compared after the password has changed.
  auto created = Rows(dir, "SELECT id, email, verified FROM _superusers");
  ASSERT_EQ(created.size(), 1u);
  std::string first_hash = PasswordHash(dir, kEmail);
  EXPECT_TRUE(BcryptMatches(first_hash, "1234567890")) << first_hash;

  Outcome second = Superuser(dir, {"upsert", kEmail, "0987654321"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The same id shows that the account was updated and not replaced by a new one.
  EXPECT_EQ(Rows(dir, "SELECT id, email, verified FROM _superusers"), created);
  std::string second_hash = PasswordHash(dir, kEmail);
  EXPECT_NE(second_hash, first_hash);
  EXPECT_TRUE(BcryptMatches(second_hash, "0987654321")) << second_hash;

  // "-" reads the password from standard input, without its line break.
  Outcome piped = Superuser(dir, {"update", kEmail, "-"}, "from stdin 42\r\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "Successfully changed superuser \"test@example.com\" password!\n");
  // Both characters of the "\r\n" are gone, while the spaces within the password are kept.
  EXPECT_TRUE(BcryptMatches(PasswordHash(dir, kEmail), "from stdin 42"));

  // Input without a line break at its end is taken whole.
  Outcome piped_create = Superuser(dir, {"create", "other@example.com", "-"}, "another pass");
  ASSERT_EQ(piped_create.status, 0) << piped_create.err;
  EXPECT_EQ(piped_create.out, "Successfully created new superuser \"other@example.com\"!\n");
  EXPECT_TRUE(BcryptMatches(PasswordHash(dir, "other@example.com"), "another pass"));
}

TEST(SuperuserE2E, RefusedCommandsChangeNothing) {
  TempDir dir;
  ASSERT_EQ(Superuser(dir, {"upsert", kEmail, "1234567890"}).status, 0);
  // Taken with the hashes, so a refused command that still changed the password would be noticed.
  const auto before = Superusers(dir);

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    std::string error;
  };
  // Each case gives the arguments, the piped input if there is one, and the start of the error. A
  // lone line break is dropped and leaves an empty password, so it is refused like no input at
  // all. "test.example.com" has no "@" and so is no address.
  const std::vector<Case> cases = {
      {{"create", kEmail, "0987654321"}, {}, "Failed to create new superuser account: email: "},
      {{"update", "nope@example.com", "0987654321"},
       {},
       "Superuser with email \"nope@example.com\" doesn't exist."},
      {{"upsert", "test.example.com", "0987654321"}, {}, "Missing or invalid email address."},
      {{"create", "test.example.com", "0987654321"}, {}, "Missing or invalid email address."},
      {{"update", "test.example.com", "0987654321"}, {}, "Missing or invalid email address."},
      {{"delete", "test.example.com"}, {}, "Invalid or missing email address."},
      {{"otp", "test.example.com"}, {}, "Invalid or missing email address."},
      {{"delete"}, {}, "Invalid or missing email address."},
      {{"upsert", kEmail}, {}, "Missing email and password arguments."},
      {{"update", kEmail, "0987654321", "extra"}, {}, "Missing email and password arguments."},
      {{"update", kEmail, "-"}, "\n", "Missing email and password arguments."},
      {{"upsert", kEmail, "-"}, "", "Missing email and password arguments."},
      {{"otp", kEmail}, {}, "OTP is not enabled for the _superusers collection."},
  };
  for (const Case& c : cases) {
    Outcome o = Superuser(dir, c.args, c.stdin_text);
    // One case has no argument after the command, so the second is read only if it is there.
    std::string label = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(o.status, 1) << label;
    // Looked for as a part of the output, so what follows, such as the reason after "email: ", is
    // left open.
    EXPECT_NE(o.err.find("Error: " + c.error), std::string::npos) << label << ": " << o.err;
    EXPECT_EQ(o.out, "") << label;
  }
  EXPECT_EQ(Superusers(dir), before);
  // The refused otp command must not leave a row behind either.
  EXPECT_EQ(Rows(dir, "SELECT count(*) FROM _otps"), std::vector<std::string>{"0"});
}

TEST(SuperuserE2E, DeleteKeepsTheLastSuperuser) {
  TempDir dir;
  ASSERT_EQ(Superuser(dir, {"create", kEmail, "1234567890"}).status, 0);
  ASSERT_EQ(Superuser(dir, {"create", "other@example.com", "1234567890"}).status, 0);

  Outcome unknown = Superuser(dir, {"delete", "nope@example.com"});
  // Deleting an unknown account counts as done and exits with 0, whereas updating one is an error.
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "Superuser \"nope@example.com\" is missing or already deleted.\n");
  EXPECT_EQ(Superusers(dir).size(), 2u);

  Outcome deleted = Superuser(dir, {"delete", "other@example.com"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Successfully deleted superuser \"other@example.com\"!\n");
  auto left = Superusers(dir);
  // Guards the access to left[0] below.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(kEmail), std::string::npos);

  Outcome last = Superuser(dir, {"delete", kEmail});
  EXPECT_EQ(last.status, 1);
  EXPECT_NE(last.err.find("Error: Failed to delete superuser \"test@example.com\": You can't "
                          "delete the only existing superuser."),
            std::string::npos)
      << last.err;
  // The refusal leaves the row as it was, password hash included.
  EXPECT_EQ(Superusers(dir), left);
}

TEST(SuperuserE2E, OtpStoresAHashedPasswordForTheSuperuser) {
  TempDir dir;
  ASSERT_EQ(Superuser(dir, {"upsert", kEmail, "1234567890"}).status, 0);
  // OTP is off at first, as the refused case above shows. json('true') stores a JSON boolean,
  // where a plain 'true' would be stored as a string.
  Exec(dir,
       "UPDATE _collections SET options = json_set(options, '$.otp.enabled', json('true'), "
       "'$.otp.length', 6, '$.otp.duration', 300) WHERE name = '_superusers'");

  Outcome o = Superuser(dir, {"otp", kEmail});
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  // The six digits and the 300s follow from the length and duration set above. The groups capture
  // the id and the password.
  const std::regex block(
      "^Successfully created OTP for superuser \"test@example\\.com\":\n"
      "├─ Id:    (\\w+)\n├─ Pass:  ([0-9]{6})\n└─ Valid: 300s\n\n\n$");
  ASSERT_TRUE(std::regex_match(o.out, m, block)) << o.out;

  auto otps = Rows(dir, "SELECT id, collectionRef, recordRef, password FROM _otps");
  ASSERT_EQ(otps.size(), 1u);
  // Builds the row as Rows joins it, "id|collection|superuser|", from the printed id and the two
  // ids in the database.
  std::string expected_prefix =
      m[1].str() + "|" + Rows(dir, "SELECT id FROM _collections WHERE name = '_superusers'")[0] +
      "|" + Rows(dir, "SELECT id FROM _superusers")[0] + "|";
  ASSERT_TRUE(otps[0].starts_with(expected_prefix)) << otps[0];
  // The password is the last column, so all that follows the prefix is its hash. It must match the
  // password that was printed.
  EXPECT_TRUE(BcryptMatches(otps[0].substr(expected_prefix.size()), m[2].str()));
}

}  // namespace
}  // namespace kd
