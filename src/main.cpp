// The program's entry: picks the data and public directories from the environment and hands control
// to the launcher.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "keldra.h"
#include "localnet/routes.h"
#include "tools/http/server.h"
#include "tools/logger/logger.h"
#include "tools/osutils/memory.h"

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main() {
  kd::osutils::LimitAllocatorArenas(kd::http::DefaultServerThreads());
  std::string base_dir = EnvOr("KELDRA_BASEDIR", "./");
  std::string data_dir = (std::filesystem::path(base_dir) / "qm_kd_data").lexically_normal();
  std::string public_dir = EnvOr("KELDRA_PUBLICDIR", "./kd_public");

  kd::logger::Default().Info("Starting Keldra", {{"baseDir", base_dir},
                                                 {"dataDir", data_dir},
                                                 {"publicDir", public_dir}});

  kd::Config config;
  config.DefaultDataDir = data_dir;
  auto app = kd::Keldra::NewWithConfig(std::move(config));
  // The public directory is used as given, not joined with the base directory.
  kd::localnet::BindRoutes(*app, public_dir);

  auto result = app->Start();
  int status = 0;
  if (!result) {
    // A failed command has been reported by the command library already.
    if (!result.error().Is(kd::ErrCommandFailed())) kd::logger::PrintStd(result.error().Message());
    status = 1;
  }
  // A command task abandoned after a signal may still be winding down: leave without running the
  // destructors of objects it could touch.
  std::fflush(nullptr);
  std::_Exit(status);
}
