/*
 * Runs the application object through its life: reading the command line, choosing listen
 * addresses, bootstrapping, running a command and shutting down. NewWithConfig takes the arguments
 * as a vector, executable path first, and fills the flags at once; Start then bootstraps and runs
 * the command. Hooks are bound between the two, and a handler has to return e.Next() for the rest
 * of its chain to run. The tests observe the outcome through the flags, IsBootstrapped, a count of
 * terminate events and the files on disk.
 */
#include "keldra.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cmd/serve.h"
#include "core/app/events.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

TEST(KeldraTest, GlobalFlagsAreParsedEagerly) {
  // No Start is called, so the values must come from construction. The unknown flag is passed
  // over, and both the --name value and --name=value forms are read.
  auto app =
      Keldra::NewWithConfig(Config{}, {"/opt/kd/keldra", "serve", "--unknown", "--dir", "/srv/data",
                                       "--dev", "--queryTimeout=0", "--encryptionEnv", "KD_KEY"});
  EXPECT_EQ(app->Flags().data_dir, "/srv/data");
  EXPECT_TRUE(app->Flags().dev);
  EXPECT_EQ(app->Flags().encryption_env, "KD_KEY");
  EXPECT_EQ(app->DataDir(), "/srv/data");
  EXPECT_TRUE(app->IsDev());
  EXPECT_EQ(app->EncryptionEnv(), "KD_KEY");
  EXPECT_EQ(app->Config().QueryTimeout, std::chrono::seconds(30));  // 0 means the default
  EXPECT_FALSE(app->IsBootstrapped());
}

TEST(KeldraTest, DefaultsComeFromConfig) {
  Config config;
  config.DefaultDev = true;
  config.DefaultQueryTimeout = std::chrono::seconds(7);
  auto app = Keldra::NewWithConfig(config, {"/opt/kd/keldra"});
  EXPECT_EQ(app->Flags().data_dir, "/opt/kd/kd_data");
  EXPECT_TRUE(app->IsDev());
  EXPECT_EQ(app->Config().QueryTimeout, std::chrono::seconds(7));
}

TEST(KeldraTest, DefaultBaseDir) {
  const char* old = std::getenv("TMPDIR");
  // Copied into a string because the setenv below may invalidate the pointer from getenv.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(DefaultBaseDir("/usr/local/bin/keldra"), "/usr/local/bin");
  EXPECT_EQ(DefaultBaseDir("/var/tmp/build123/keldra"), fs::current_path().string());
  unsetenv("TMPDIR");
  EXPECT_EQ(DefaultBaseDir("/tmp/go-build/exe/keldra"), fs::current_path().string());
  EXPECT_EQ(DefaultBaseDir("keldra"), ".");
  if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
}

TEST(KeldraTest, ServeListenAddresses) {
  struct Case {
    std::string http, https;
    bool domains;
    std::string want_http, want_https;
  };
  const std::vector<Case> cases = {
      {"", "", false, "127.0.0.1:8090", ""},
      {"", "", true, "0.0.0.0:80", "0.0.0.0:443"},
      {"127.0.0.1:9000", "", true, "127.0.0.1:9000", "0.0.0.0:443"},
      {"", "0.0.0.0:8443", false, "127.0.0.1:8090", "0.0.0.0:8443"},
      {"0.0.0.0:81", "", false, "0.0.0.0:81", ""},
  };
  for (const auto& c : cases) {
    auto got = cmd::ResolveListenAddrs(c.http, c.https, c.domains);
    EXPECT_EQ(got.http, c.want_http) << c.http << "|" << c.https << "|" << c.domains;
    EXPECT_EQ(got.https, c.want_https) << c.http << "|" << c.https << "|" << c.domains;
  }
}

TEST(KeldraTest, FinishedCommandFiresTerminateOnceAndResets) {
  test::TempDir tmp;
  auto app = Keldra::NewWithConfig(Config{}, {"keldra", "help", "--dir", tmp.Join("data")});
  int terminated = 0;
  bool was_bootstrapped = false;
  app->OnTerminate().BindFunc([&](core::TerminateEvent& e) {
    ++terminated;
    was_bootstrapped = e.app.IsBootstrapped();
    EXPECT_FALSE(e.is_restart);
    return e.Next();
  });
  ASSERT_TRUE(app->Start());
  EXPECT_EQ(terminated, 1);
  EXPECT_TRUE(was_bootstrapped);
  EXPECT_FALSE(app->IsBootstrapped());  // the terminate chain ends with the reset
}

TEST(KeldraTest, SignalDuringServeFiresTerminateOnce) {
  test::TempDir tmp;
  auto app = Keldra::NewWithConfig(Config{}, {"keldra", "serve", "--dir", tmp.Join("data")});
  std::atomic<int> terminated{0};
  app->OnTerminate().BindFunc([&](core::TerminateEvent& e) {
    terminated.fetch_add(1);
    return e.Next();
  });
  Result<> result;
  std::thread runner([&] { result = app->Start(); });
  ASSERT_TRUE(test::WaitFor([&] { return app->IsBootstrapped(); }));
  // The signal goes to the test process itself, so Start has to be handling it; the default action
  // of SIGTERM would end the whole test binary.
  kill(getpid(), SIGTERM);
  // Start writes result on the other thread, so it may be read only after this join.
  runner.join();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(terminated.load(), 1);
  EXPECT_FALSE(app->IsBootstrapped());
  EXPECT_TRUE(fs::exists(tmp.Join("data/data.db")));
}

TEST(KeldraTest, CommandsRefuseToRunWhenBootstrapDidNotHappen) {
  test::TempDir tmp;
  auto app = Keldra::NewWithConfig(Config{}, {"keldra", "serve", "--dir", tmp.Join("data")});
  // Succeeds without calling Next, which cuts the bootstrap chain short with no error; Start has
  // to notice the missing state itself.
  app->OnBootstrap().BindFunc([](core::BootstrapEvent&) -> Result<> { return {}; });
  auto result = app->Start();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrCommandFailed()));
  EXPECT_FALSE(fs::exists(tmp.Join("data")));
}

TEST(KeldraTest, BootstrapFailureIsReturnedAndNoCommandRuns) {
  test::TempDir tmp;
  // /proc accepts no new directories, so creating the data directory fails even for root.
  auto app = Keldra::NewWithConfig(Config{}, {"keldra", "serve", "--dir", "/proc/none/data"});
  int terminated = 0;
  app->OnTerminate().BindFunc([&](core::TerminateEvent& e) {
    ++terminated;
    return e.Next();
  });
  auto result = app->Start();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("failed to create data dir"), std::string::npos);
  EXPECT_EQ(terminated, 0);
}

}  // namespace
}  // namespace kd
