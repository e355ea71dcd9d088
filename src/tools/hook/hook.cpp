/*
 * Makes the ids that Bind gives handlers bound without one.
 */
#include "tools/hook/hook.h"

#include "tools/security/random.h"

namespace kd::hook {

std::string GenerateHandlerId() { return security::PseudorandomString(20); }

}  // namespace kd::hook
