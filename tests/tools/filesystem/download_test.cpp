// Files downloaded from URLs, against a small HTTP server started here on loopback: the body cap,
// the schemes, and the addresses a download may not reach, before and after redirects.
#include "tools/filesystem/download.h"

#include <gtest/gtest.h>

#include <regex>

#include "tools/filesystem/samples.h"
#include "tools/http/server.h"

namespace kd::filesystem {
namespace {

// The fixture gives each test a live server on a free loopback port, and Handle answers a few
// fixed paths: a small image, bodies of known size, redirects, and 404 for the rest. The tests
// pass URLs built from base_ to NewFileFromURL and look at the file or the error that comes back.
// Options widens the address rule just enough to reach that server, so a redirect to another
// private address still has to be refused by the download itself. The last test needs no server
// and checks IsPublicAddress on its own.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { Handle(w, r); });
    // Port 0 lets the system pick a free port, so the real address is known after Listen and not
    // before. It must be read into base_ and port_ ahead of Start, because Handle uses port_ to
    // build redirects.
    auto address = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(address) << address.error().Message();
    base_ = "http://" + *address;
    port_ = address->substr(address->rfind(':') + 1);
    server_->Start();
  }
  // Stopping the server here matters because the handler holds this and reads port_, and members
  // are destroyed in reverse order, port_ before server_.
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(100)); }

  void Handle(http::ResponseWriter& w, http::Request& r) {
    const auto redirect = [&w](const std::string& location) {
      w.Header().Set("Location", location);
      w.WriteHeader(302);
    };
    // The comparison is on the path alone, so "/files/photo.png?size=large" still gets the image.
    // The body of /big is one byte over 10 << 20 = 10485760, the smallest size that breaks the
    // default cap.
    if (r.path == "/files/photo.png") {
      (void)w.Write(test::kTinyPNG);
    } else if (r.path == "/big") {
      (void)w.Write(std::string((10 << 20) + 1, 'b'));
    } else if (r.path == "/kilobyte") {
      (void)w.Write(std::string(1024, 'k'));
    } else if (r.path == "/to-photo") {
      redirect("/files/photo.png");
    } else if (r.path == "/to-other-loopback") {
      // The port stays the same and just the host changes, so the address is what the download has
      // to object to.
      redirect("http://127.0.0.2:" + port_ + "/files/photo.png");
    } else if (r.path == "/to-metadata") {
      redirect("http://169.254.169.254/latest/meta-data/");
    } else if (r.path == "/to-ftp") {
      redirect("ftp://127.0.0.1:" + port_ + "/x");
    } else {
      w.WriteHeader(404);
    }
  }

  // Lets the test reach its own server, and nothing else that is not public.
  DownloadOptions Options() const {
    DownloadOptions options;
    options.allow_address = [](std::string_view ip) {
      return ip == "127.0.0.1" || IsPublicAddress(ip);
    };
    return options;
  }

  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::string port_;
};

TEST_F(DownloadTest, DownloadsAFileNamedAfterTheURL) {
  const ContextPtr ctx = Context::Background();
  // The second path arrives at the same image through a 302, so size and bytes must match in both
  // rounds.
  for (const std::string path : {"/files/photo.png", "/to-photo"}) {
    SCOPED_TRACE(path);
    auto file = NewFileFromURL(ctx, base_ + path + "?size=large", Options());
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->size, static_cast<int64_t>(test::kTinyPNG.size()));
    auto stream = file->reader->Open();
    ASSERT_TRUE(stream);
    EXPECT_EQ(http::ReadAll(**stream, 1 << 20), test::kTinyPNG);
  }
  auto named = NewFileFromURL(ctx, base_ + "/files/photo.png", Options());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->original_name, "photo.png");
  // The stored name has the query left out and ten random characters put before the extension.
  EXPECT_TRUE(std::regex_match(named->name, std::regex("photo_[a-z0-9]{10}\\.png")));
}

TEST_F(DownloadTest, RefusesWhatItMayNotFetch) {
  const ContextPtr ctx = Context::Background();
  DownloadOptions small = Options();
  small.max_size = 1000;
  struct Case {
    std::string url;
    DownloadOptions options;
    std::string error;  // a part of the message
  };
  // For the /to-... rows the first address is allowed and the refusal comes from the Location that
  // follows, which shows that the checks run again on redirects.
  const std::vector<Case> cases = {
      {base_ + "/big", Options(), "is larger than 10485760 bytes"},
      {base_ + "/kilobyte", small, "is larger than 1000 bytes"},
      {base_ + "/missing", Options(), "failed to download url " + base_ + "/missing (404)"},
      // Without a rule of its own, a download reaches public addresses only.
      {base_ + "/files/photo.png", DownloadOptions{}, "connecting to 127.0.0.1 is not allowed"},
      {base_ + "/to-other-loopback", Options(), "connecting to 127.0.0.2 is not allowed"},
      {base_ + "/to-metadata", Options(), "connecting to 169.254.169.254 is not allowed"},
      {base_ + "/to-ftp", Options(), "failed to download url"},
      {"ftp://127.0.0.1:" + port_ + "/x", Options(), "only http and https urls are allowed"},
      {"file:///etc/passwd", Options(), "only http and https urls are allowed"},
      {"gopher://127.0.0.1/", Options(), "only http and https urls are allowed"},
      {"not a url", Options(), "invalid url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto file = NewFileFromURL(ctx, c.url, c.options);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().Message().find(c.error), std::string::npos) << file.error().Message();
  }

  // The context is canceled before the call, so the download must report the cancellation although
  // the URL itself is good.
  const ContextPtr canceled = Context::WithCancel(ctx);
  canceled->Cancel();
  auto late = NewFileFromURL(canceled, base_ + "/files/photo.png", Options());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrCanceled()));
}

TEST(PublicAddressTest, OnlyGlobalUnicastIsPublic) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},
      {"203.0.114.1", true},
      {"172.32.0.1", true},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"198.18.0.1", false},
      {"192.0.2.1", false},
      {"2606:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::fb", false},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::a00:1", false},
      {"2002:c0a8:101::1", false},
      {"not an address", false},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(IsPublicAddress(ip), expected) << ip;
}

}  // namespace
}  // namespace kd::filesystem
