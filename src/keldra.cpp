#include "keldra.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/serve.h"
#include "cmd/superuser.h"
#include "core/app/events.h"
#include "migrations/migrations.h"
#include "tools/logger/logger.h"
#include "tools/osutils/process.h"
#include "tools/osutils/terminal.h"
#include "tools/routine/routine.h"

namespace kd {
namespace {

namespace fs = std::filesystem;

constexpr char kVersionCheckHandlerId[] = "__kdSqliteVersionCheck__";
// The SQLite library this build is tested with.
constexpr char kExpectedSqliteVersion[] = "3.40.1";

// Reads the four global flags now, before any command exists, so that the application can be
// created with them. Everything else on the command line is left to the command library.
void ParseGlobalFlags(const std::vector<std::string>& args, Keldra::GlobalFlags& flags) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (!arg.starts_with("--")) continue;
    std::string_view name = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    auto take_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (name == "dev") {
      flags.dev = !value || (*value == "true" || *value == "1");
    } else if (name == "dir") {
      if (auto v = take_value()) flags.data_dir = *v;
    } else if (name == "encryptionEnv") {
      if (auto v = take_value()) flags.encryption_env = *v;
    } else if (name == "queryTimeout") {
      if (auto v = take_value()) {
        char* end = nullptr;
        long n = std::strtol(v->c_str(), &end, 10);
        if (end != v->c_str() && *end == '\0') flags.query_timeout = static_cast<int>(n);
      }
    }
  }
}

// Prints the command library's errors in red on standard error.
void PrintCommandError(const std::string& message) {
  osutils::PrintColored(stderr, "Error: " + message + "\n", osutils::kRed);
}

CLI::App* FindSubcommand(CLI::App* cmd, const std::string& name) {
  auto subs = cmd->get_subcommands([&name](CLI::App* sub) { return sub->get_name() == name; });
  return subs.empty() ? nullptr : subs.front();
}

// The option of the command (or, through fall-through, of its parents) with this flag name,
// leaving out the library's automatic help and version flags.
const CLI::Option* OwnOption(CLI::App* cmd, const std::string& flag) {
  const CLI::Option* opt = cmd->get_option_no_throw(flag);
  if (opt == nullptr || opt == cmd->get_help_ptr() || opt == cmd->get_version_ptr()) return nullptr;
  return opt;
}

// The command that the arguments name, or null when they name none (an unknown command).
CLI::App* ResolveCommand(CLI::App* root, const std::vector<std::string>& args) {
  CLI::App* cmd = root;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() > 1 && arg[0] == '-') {
      if (arg.find('=') != std::string::npos) continue;
      // A flag that expects a value takes the next argument with it.
      for (CLI::App* c = cmd; c != nullptr; c = c->get_parent()) {
        if (const CLI::Option* opt = c->get_option_no_throw(arg)) {
          if (opt->get_expected_min() > 0) ++i;
          break;
        }
      }
      continue;
    }
    if (CLI::App* sub = FindSubcommand(cmd, arg)) {
      cmd = sub;
      continue;
    }
    if (cmd == root) return nullptr;
    break;  // a positional argument of the command
  }
  return cmd;
}

void CheckSqliteVersion(const core::App& app) {
  std::string_view built = SQLITE_VERSION;
  std::string_view running = sqlite3_libversion();
  std::string found;
  if (built != kExpectedSqliteVersion) {
    found = std::string(built);
  } else if (running != kExpectedSqliteVersion) {
    found = std::string(running);
  } else {
    return;
  }
  std::string message =
      "The SQLite library differs from the tested version; align the installed libsqlite3 with "
      "the expected version to avoid surprises.";
  app.Logger().Warn(message, {{"current", found}, {"expected", kExpectedSqliteVersion}});
  if (!app.IsDev()) {
    osutils::PrintColored(stdout, "\nWARN " + message + "\n\n", osutils::kYellow);
  }
}

// Waits for SIGINT or SIGTERM. The handler only writes to a pipe; the waiting happens on a thread.
class SignalWaiter {
 public:
  SignalWaiter() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    write_fd_.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = [](int) {
      int fd = write_fd_.load();
      char byte = 's';
      if (fd >= 0) (void)!write(fd, &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
  }

  ~SignalWaiter() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    write_fd_.store(-1);
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Blocks until a signal arrives (true) or Cancel is called (false).
  bool Wait() {
    char byte = 0;
    while (true) {
      ssize_t n = read(fds_[0], &byte, 1);
      if (n == 1) return byte == 's';
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void Cancel() {
    char byte = 'c';
    (void)!write(fds_[1], &byte, 1);
  }

 private:
  static inline std::atomic<int> write_fd_{-1};
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// A queue of one slot: the first post wins.
class DoneQueue {
 public:
  enum Source { kSignal, kCommand };

  void Post(Source source) {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = source;
    }
    cv_.notify_all();
  }

  Source Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Source> first_;  // guarded by mu_
};

// Runs the command tree on the arguments; false when the command failed.
bool RunCommandTree(CLI::App& root, const std::vector<std::string>& args) {
  if (ResolveCommand(&root, args) == nullptr) {
    std::string name;
    for (size_t i = 1; i < args.size() && name.empty(); ++i) {
      if (!args[i].starts_with("-")) name = args[i];
    }
    PrintCommandError(fmt::format("unknown command {:?} for {:?}", name, root.get_name()));
    return false;
  }
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
    // The root command does nothing by itself: show what it offers.
    if (root.get_subcommands().empty()) std::fputs(root.help().c_str(), stdout);
    return true;
  } catch (const CLI::CallForHelp&) {
    std::fputs(root.help().c_str(), stdout);
  } catch (const CLI::CallForVersion&) {
    std::puts(root.version().c_str());
  } catch (const CLI::ParseError& e) {
    PrintCommandError(e.what());
    return e.get_exit_code() == 0;
  } catch (const std::exception& e) {
    PrintCommandError(e.what());
    return false;
  }
  return true;
}

}  // namespace

const std::string& Version() {
  static const std::string version = std::string(KD_VERSION).empty() ? "(untracked)" : KD_VERSION;
  return version;
}

const Error& ErrCommandFailed() {
  static const Error error = Error::Sentinel("command failed");
  return error;
}

std::string DefaultBaseDir(const std::string& executable) {
  const char* tmp = std::getenv("TMPDIR");
  std::string temp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (executable.starts_with(temp_dir)) {
    std::error_code ec;
    return fs::current_path(ec).string();
  }
  std::string dir = fs::path(executable).parent_path().string();
  return dir.empty() ? "." : dir;
}

std::unique_ptr<Keldra> Keldra::NewWithConfig(kd::Config config) {
  return NewWithConfig(std::move(config), osutils::ProcessArgs());
}

std::unique_ptr<Keldra> Keldra::NewWithConfig(kd::Config config, std::vector<std::string> args) {
  if (args.empty()) args.emplace_back("keldra");
  if (config.DefaultDataDir.empty()) {
    config.DefaultDataDir = (fs::path(DefaultBaseDir(args[0])) / "kd_data").lexically_normal();
  }
  if (config.DefaultQueryTimeout.count() == 0)
    config.DefaultQueryTimeout = std::chrono::seconds(30);

  std::string name = fs::path(args[0]).filename().string();
  auto root = std::make_unique<CLI::App>(name + " CLI", name);
  root->set_version_flag("-v,--version", name + " version " + Version());
  root->set_help_flag("-h,--help", "help for " + name);
  // Unknown flags are tolerated (the commands' own flags pass the early global parse) and the
  // global flags are accepted after a command's name too.
  root->allow_extras(true);
  root->fallthrough(true);
  root->require_subcommand(0, 1);

  auto flags = std::make_unique<GlobalFlags>();
  flags->dev = config.DefaultDev;
  flags->data_dir = config.DefaultDataDir;
  flags->encryption_env = config.DefaultEncryptionEnv;
  flags->query_timeout = static_cast<int>(config.DefaultQueryTimeout.count());
  root->add_option("--dir", flags->data_dir, "the Keldra data directory")->capture_default_str();
  root->add_option("--encryptionEnv", flags->encryption_env,
                   "the env variable whose value of 32 characters will be used \nas encryption "
                   "key for the app settings (default none)");
  root->add_flag("--dev", flags->dev,
                 "enable dev mode, aka. printing logs and sql statements to the console");
  root->add_option("--queryTimeout", flags->query_timeout,
                   "the default SELECT queries timeout in seconds")
      ->capture_default_str();
  ParseGlobalFlags(args, *flags);

  core::BaseAppConfig app_config{
      .DBConnect = config.DBConnect,
      .DataDir = flags->data_dir,
      .EncryptionEnv = flags->encryption_env,
      .QueryTimeout = std::chrono::seconds(flags->query_timeout),
      .DataMaxOpenConns = config.DataMaxOpenConns,
      .DataMaxIdleConns = config.DataMaxIdleConns,
      .AuxMaxOpenConns = config.AuxMaxOpenConns,
      .AuxMaxIdleConns = config.AuxMaxIdleConns,
      .IsDev = flags->dev,
  };
  migrations::RegisterSystemMigrations();
  core::App app = core::NewBaseApp(std::move(app_config));

  // Help is only available through -h/--help: "help" names a hidden command that does nothing.
  root->add_subcommand("help", "")->group("");

  std::unique_ptr<Keldra> launcher(new Keldra(std::move(app), std::move(root), std::move(flags),
                                              std::move(args), config.HideStartBanner));

  launcher->OnBootstrap().Bind({[](core::BootstrapEvent& e) -> Result<> {
                                  if (auto r = e.Next(); !r) return r;
                                  routine::FireAndForget(
                                      [app = e.app] { CheckSqliteVersion(app); });
                                  return {};
                                },
                                kVersionCheckHandlerId, 0});
  return launcher;
}

Keldra::Keldra(core::App app, std::shared_ptr<CLI::App> root, std::shared_ptr<GlobalFlags> flags,
               std::vector<std::string> args, bool hide_start_banner)
    : core::App(std::move(app)),
      root_cmd_(std::move(root)),
      flags_(std::move(flags)),
      args_(std::move(args)),
      hide_start_banner_(hide_start_banner) {}

Keldra::~Keldra() = default;

Result<> Keldra::Start() {
  cmd::AddSuperuserCommand(*root_cmd_, *this);
  cmd::AddServeCommand(*root_cmd_, *this, hide_start_banner_);
  return Execute();
}

bool Keldra::SkipBootstrap() const {
  if (IsBootstrapped()) return true;
  CLI::App* cmd = ResolveCommand(root_cmd_.get(), args_);
  if (cmd == nullptr) return true;
  for (size_t i = 1; i < args_.size(); ++i) {
    const std::string& arg = args_[i];
    if (arg == "-h" || arg == "--help" || arg == "-v" || arg == "--version") {
      if (OwnOption(cmd, arg) == nullptr) return true;
    }
  }
  return false;
}

Result<> Keldra::Execute() {
  // Catch the signals from the start: one that arrives while bootstrapping is then answered as
  // soon as the command begins, instead of killing the process half-way through opening.
  SignalWaiter signals;
  if (!SkipBootstrap()) {
    if (auto r = Bootstrap(); !r) return r;
  }

  auto done = std::make_shared<DoneQueue>();
  std::thread signal_task([&signals, done] {
    if (signals.Wait()) done->Post(DoneQueue::kSignal);
  });
  auto command_ok = std::make_shared<std::atomic<bool>>(true);
  std::thread command_task([root = root_cmd_, flags = flags_, args = args_, command_ok, done] {
    command_ok->store(RunCommandTree(*root, args));
    done->Post(DoneQueue::kCommand);
  });

  DoneQueue::Source first = done->Wait();

  core::TerminateEvent event{{}, *this, false};
  auto result = OnTerminate().Trigger(event, [](core::TerminateEvent& e) -> Result<> {
    if (auto r = e.app.ResetBootstrapState(); !r) return r;
    return e.Next();
  });

  signals.Cancel();
  signal_task.join();
  if (first == DoneQueue::kCommand) {
    command_task.join();
  } else {
    // The command (a server shutting down, say) is not waited for after a signal.
    command_task.detach();
  }

  if (!result) return result;
  if (first == DoneQueue::kCommand && !command_ok->load()) return Fail(ErrCommandFailed());
  return {};
}

}  // namespace kd
