// The application the targets that need one run against: bootstrapped once per process in a
// fresh temporary data directory (removed at exit), with the system collections and a public
// collection "notes" of every common field type, holding a few records.
#pragma once

#include <string>

#include "core/app/app.h"

namespace kd::fuzz {

const core::App& FuzzApp();

// A token of the seeded user "ann" (for requests that sign in).
const std::string& UserToken();

}  // namespace kd::fuzz
