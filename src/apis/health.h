// GET /api/health: whether the server answers; superusers also learn how the server sees them.
#pragma once

#include "core/app/events.h"

namespace kd::apis {

Result<> HealthCheck(core::RequestEvent& e);

}  // namespace kd::apis
