/*
 * Turns a failed Result into the command library's exception with exit code 1, and refuses
 * commands on an application that is not bootstrapped.
 */
#include "cmd/command.h"

#include <CLI/CLI.hpp>

namespace kd::cmd {

void ThrowOnError(const Result<>& result) {
  if (!result) throw CLI::RuntimeError(result.error().Message(), 1);
}

Result<> RequireBootstrapped(const core::App& app) {
  if (app.IsBootstrapped()) return {};
  return Fail(
      "the application is not bootstrapped (an OnBootstrap handler did not continue the chain), "
      "so the command cannot run");
}

}  // namespace kd::cmd
