/*
 * Tests the text printed for a mail in place of its secrets. MaskMailSecrets replaces tokens and
 * codes with placeholders; FormatDevMail lays a message out as a tree of headers followed by its
 * HTML, with the same placeholders. The first test covers masking alone, the second checks that
 * neither secret survives in the summary and then compares it line by line.
 */
#include "core/app/mail_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tools/mailer/message.h"

namespace kd::core {
namespace {

// Three parts joined by dots. The last holds both a hyphen and an underscore, so the mask must
// accept these to hide the token whole.
constexpr char kToken[] =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpZCI6ImFubjAwMDAwMDAwMDAwMCJ9."
    "x3n8Jf0aQ7bYwq-9V_kLm2Rr5sTt1uUvWx";

TEST(MailClientTest, MaskMailSecrets) {
  struct Case {
    std::string in, want;
  };
  const std::string link = fmt::format(
      "<a href=\"http://h:8090/_/#/auth/confirm-password-reset/{}\">", std::string_view(kToken));
  // A run of digits is hidden when it stands alone and is long enough: 4321 and 12345678 go, 123
  // stays, and so do 16161 and 1500, which run into letters.
  const std::vector<Case> cases = {
      {link, "<a href=\"http://h:8090/_/#/auth/confirm-password-reset/[hidden token]\">"},
      {"Your one-time password is: <strong>12345678</strong>",
       "Your one-time password is: <strong>[hidden code]</strong>"},
      {"code 4321.", "code [hidden code]."},
      {"4321", "[hidden code]"},
      {"short 123 stays", "short 123 stays"},
      {"color: #16161a; width 1500px", "color: #16161a; width 1500px"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMailSecrets(c.in), c.want) << c.in;
}

TEST(MailClientTest, DevSummaryShowsHeadersAndMaskedBody) {
  mailer::Message m;
  m.From = {"Support", "support@example.com"};
  m.To = {{"", "ann@example.com"}};
  m.Bcc = {{"B", "b@example.com"}};
  m.Subject = "Reset";
  m.Headers = {{"X-Token", kToken}};
  m.HTML = fmt::format("<p>Hi</p>\n<a href=\"/r/{}\">Reset</a>\n<p>OTP 987654</p>",
                       std::string_view(kToken));
  // The summary prints the attachment's name alone, so a null value is enough.
  m.InlineAttachments["logo.png"] = nullptr;
  const std::string out = FormatDevMail(m, std::chrono::system_clock::now());
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_EQ(out.find("987654"), std::string::npos) << out;
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // One heading, seven header lines, the HTML line and three lines of body make 12. The ASSERT
  // guards the indexing below.
  ASSERT_EQ(got.size(), 12u) << out;
  EXPECT_TRUE(got[0].ends_with(" Mail sent")) << got[0];
  EXPECT_EQ(got[1], "├─ From: Support <support@example.com>");
  EXPECT_EQ(got[2], "├─ To: ann@example.com");
  EXPECT_EQ(got[3], "├─ Cc: ");
  EXPECT_EQ(got[4], "├─ Bcc: B <b@example.com>");
  EXPECT_EQ(got[5], "├─ Subject: Reset");
  EXPECT_EQ(got[6], "├─ Headers: X-Token: [hidden token]");
  EXPECT_EQ(got[7], "├─ InlineAttachments: logo.png");
  EXPECT_EQ(got[8], "└─ HTML:");
  EXPECT_EQ(got[9], "        <p>Hi</p>");
  EXPECT_EQ(got[10], "        <a href=\"/r/[hidden token]\">Reset</a>");
  EXPECT_EQ(got[11], "        <p>OTP [hidden code]</p>");
}

}  // namespace
}  // namespace kd::core
