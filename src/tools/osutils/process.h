// The running process: its executable, its arguments, and replacing its image.
#pragma once

#include <string>
#include <vector>

#include "tools/errors/error.h"

namespace kd::osutils {

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

// The process arguments, program name first.
std::vector<std::string> ProcessArgs();

// Replaces the process image by the executable with the arguments and the current environment.
// Returns only on failure.
Result<> ReplaceProcess(const std::string& executable, const std::vector<std::string>& args);

}  // namespace kd::osutils
