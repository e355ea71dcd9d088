// NewRouter: the application's router with the default middleware chain and every API route.
#pragma once

#include <memory>

#include "core/app/events.h"
#include "tools/router/router.h"

namespace kd::apis {

using AppRouter = router::Router<core::RequestEvent>;

std::shared_ptr<AppRouter> NewRouter(const core::App& app);

}  // namespace kd::apis
