// Opening a web page in the user's browser.
#pragma once

#include <string_view>

#include "tools/errors/error.h"

namespace kd::osutils {

// Opens the URL with the desktop's opener ("xdg-open"; "open" on macOS), without waiting for
// it. Only an absolute http or https URL with a host is accepted; it is passed to the opener as
// one argument, never through a shell. Fails when the URL is rejected or the opener cannot be
// started.
Result<> LaunchURL(std::string_view url);

}  // namespace kd::osutils
