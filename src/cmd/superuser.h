// The `superuser` command group: creates, updates and deletes the accounts of the _superusers
// collection and issues one-time passwords for them, on the bootstrapped application.
#pragma once

#include "core/app/app.h"

namespace CLI {
class App;
}

namespace kd::cmd {

// Adds `superuser` with its sub-commands upsert, create, update, delete and otp to the root
// command. Their messages go to standard output; their failures to the command library.
void AddSuperuserCommand(CLI::App& root, const core::App& app);

}  // namespace kd::cmd
