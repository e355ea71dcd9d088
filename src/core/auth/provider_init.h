// The OAuth2 provider a collection's configuration describes.
#pragma once

#include <memory>

#include "core/auth/auth_options.h"
#include "tools/auth/provider.h"

namespace kd::core {

// The built-in provider of the configured name with every non-empty configured setting applied
// over its own (the PKCE flag when set, the extra values when given).
Result<std::unique_ptr<auth::Provider>> InitProvider(const OAuth2ProviderConfig& config);

}  // namespace kd::core
