// Keldra: the launcher. It owns the command line, creates and bootstraps the application, runs the
// chosen command and shuts everything down on a signal. It is itself an App: every App operation
// goes to the application it created.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "tools/errors/error.h"

namespace CLI {
class App;
}

namespace kd {

// Construction options of the launcher; every field is optional.
struct Config {
  bool HideStartBanner = false;
  bool DefaultDev = false;
  std::string DefaultDataDir;  // empty: "kd_data" under the base directory
  std::string DefaultEncryptionEnv;
  std::chrono::seconds DefaultQueryTimeout{0};  // zero: 30 seconds
  int DataMaxOpenConns = 0;
  int DataMaxIdleConns = 0;
  int AuxMaxOpenConns = 0;
  int AuxMaxIdleConns = 0;
  core::DBConnectFunc DBConnect;
};

// The framework version; "(untracked)" when none was stamped at build time.
const std::string& Version();

// A command failed; the command library has already printed why.
const Error& ErrCommandFailed();

class Keldra : public core::App {
 public:
  // Builds the launcher on the process arguments (program name first).
  static std::unique_ptr<Keldra> NewWithConfig(kd::Config config);
  static std::unique_ptr<Keldra> NewWithConfig(kd::Config config, std::vector<std::string> args);

  ~Keldra();

  // The root of the command tree: add commands here before Start.
  CLI::App& RootCmd() { return *root_cmd_; }

  // Adds the built-in commands and runs Execute.
  Result<> Start();

  // Bootstraps (unless the arguments only ask for help, a version or name no command), runs the
  // command tree while waiting for SIGINT/SIGTERM, and fires OnTerminate when either ends. A
  // command that failed makes the result ErrCommandFailed.
  Result<> Execute();

  // The global flags, parsed from the arguments as soon as the launcher is built.
  struct GlobalFlags {
    bool dev = false;
    std::string data_dir;
    std::string encryption_env;
    int query_timeout = 0;  // seconds
  };
  const GlobalFlags& Flags() const { return *flags_; }

 private:
  Keldra(core::App app, std::shared_ptr<CLI::App> root, std::shared_ptr<GlobalFlags> flags,
         std::vector<std::string> args, bool hide_start_banner);

  bool SkipBootstrap() const;

  // Shared with the command task, which may outlive Execute after a signal.
  std::shared_ptr<CLI::App> root_cmd_;
  std::shared_ptr<GlobalFlags> flags_;  // the root command's options write here
  std::vector<std::string> args_;       // program name first
  bool hide_start_banner_ = false;
};

// The base directory of the default data directory: the working directory when the executable
// runs from the temporary directory (built on the fly), otherwise the executable's own directory.
std::string DefaultBaseDir(const std::string& executable);

}  // namespace kd
