/*
 * Checks how a Message becomes a run of the sendmail program, by putting a shell script in its
 * place and reading back what the script received. The fixture writes the script into a temporary
 * directory and sets PATH to start there, so this has to happen before a test sends. Send then
 * runs the script, which leaves its arguments and its input in two files that the tests compare
 * with the expected text. Install can be called again within a test to change the exit status.
 */
#include "tools/mailer/sendmail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace kd::mailer {
namespace {

using test::ReadFile;

// A sendmail stand-in on PATH that records its arguments (one a line) and its standard input,
// prints a line on stderr and exits with the given status.
class SendmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/sendmail", X_OK) == 0 || access("/usr/bin/sendmail", X_OK) == 0) {
      GTEST_SKIP() << "a real sendmail is installed and would be found before the stand-in";
    }
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    Install(0);
    setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // The unnamed ofstream is destroyed at the end of its statement, so the script is complete and
  // closed before chmod and before it can be run. A second call truncates the old script.
  void Install(int status) {
    const std::string script = dir_.Join("sendmail");
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                          << dir_.Join("args") << "\ncat > " << dir_.Join("stdin")
                          << "\necho 'stand-in says no' >&2\nexit " << status << "\n";
    chmod(script.c_str(), 0755);
  }

  std::shared_ptr<Message> NewMessage() {
    auto m = std::make_shared<Message>();
    m->From = {"Zoë", "sender@example.com"};
    m->To = {{"Ann", "ann@example.com"}, {"", "bob@example.com"}};
    m->Cc = {{"", "cc@example.com"}};
    m->Bcc = {{"", "bcc@example.com"}};
    m->Subject = "Über news";
    // A line holding just a dot ends the input of a traditional sendmail run without -i, which
    // would lose the last paragraph.
    m->HTML = "<p>Hi</p>\n.\n<p>after a lone dot</p>";
    return m;
  }

  test::TempDir dir_;
  std::string old_path_;
};

TEST_F(SendmailTest, RecipientsOnlyInTheHeaders) {
  auto client = std::make_shared<Sendmail>();
  ASSERT_TRUE(client->Send(NewMessage()));
  EXPECT_EQ(ReadFile(dir_.Join("args")), "-t\n-i\n");
  // The ë is the bytes C3 AB in UTF-8, hence =C3=AB, and a space inside an encoded word is written
  // as an underscore.
  EXPECT_EQ(ReadFile(dir_.Join("stdin")),
            "Content-Type: text/html; charset=UTF-8\n"
            "From: =?UTF-8?q?Zo=C3=AB?= <sender@example.com>\n"
            "MIME-Version: 1.0\n"
            "Subject: =?UTF-8?q?=C3=9Cber_news?=\n"
            "To: ann@example.com,bob@example.com\n"
            "\n"
            "<p>Hi</p>\n.\n<p>after a lone dot</p>");
}

TEST_F(SendmailTest, AnAddressThatLooksLikeAnOptionIsRefused) {
  auto client = std::make_shared<Sendmail>();
  // Both begin with a dash. The first also contains an @, so looking for that character is not
  // enough to refuse it.
  for (const std::string bad : {"-oQ/tmp/x@example.com", "-Cevil.cf"}) {
    auto m = NewMessage();
    m->To = {{"", bad}};
    auto sent = client->Send(m);
    ASSERT_FALSE(sent) << bad;
    EXPECT_NE(sent.error().Message().find("invalid mail address"), std::string::npos);
    m = NewMessage();
    m->From = {"", bad};
    EXPECT_FALSE(client->Send(m)) << bad;
  }
  EXPECT_FALSE(std::ifstream(dir_.Join("args")).good()) << "the program never ran";
}

TEST_F(SendmailTest, PlainTextWithoutHtmlAndTheProgramsFailure) {
  auto m = NewMessage();
  m->HTML.clear();
  m->Text = "just text";
  auto client = std::make_shared<Sendmail>();
  ASSERT_TRUE(client->Send(m));
  const std::string in = ReadFile(dir_.Join("stdin"));
  EXPECT_TRUE(in.starts_with("Content-Type: text/plain; charset=UTF-8\n")) << in;
  EXPECT_TRUE(in.ends_with("\n\njust text")) << in;

  // The same client must pick up the replaced script, and its error must carry both the exit
  // status and the stderr text.
  Install(3);
  auto sent = client->Send(m);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Message().find("exited with status 3: stand-in says no"),
            std::string::npos)
      << sent.error().Message();
}

TEST_F(SendmailTest, NoProgramAnywhere) {
  // Nothing creates this entry in the temporary directory, so the search comes to its end without
  // a match.
  setenv("PATH", dir_.Join("empty").c_str(), 1);
  auto sent = std::make_shared<Sendmail>()->Send(NewMessage());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "Failed to locate a sendmail executable path.");
  // A relative entry is never searched, even when it holds a sendmail.
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and put back for the
  // tests that follow.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  setenv("PATH", ".", 1);
  EXPECT_EQ(FindSendmail(), "");
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
}  // namespace kd::mailer
