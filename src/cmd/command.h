// Helpers shared by the commands of the command line.
#pragma once

#include "core/app/app.h"
#include "tools/errors/error.h"

namespace kd::cmd {

// Reports a failed command to the command library, which prints it and fails the process.
void ThrowOnError(const Result<>& result);

// A command that needs the databases refuses to run on an application that is not bootstrapped.
Result<> RequireBootstrapped(const core::App& app);

}  // namespace kd::cmd
