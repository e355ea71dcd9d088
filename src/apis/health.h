// GET /api/health: whether the server answers; superusers also learn how the server sees them.
#pragma once

#include "core/app/events.h"
#include "tools/router/router.h"

namespace kd::apis {

void BindHealthApi(router::RouterGroup<core::RequestEvent>& api);

}  // namespace kd::apis
