// The storage of the application's hooks: one Hook per catalogue entry.
#pragma once

#include "core/app/events.h"
#include "core/app/hook_catalogue.h"
#include "tools/hook/hook.h"

namespace kd::core {

struct AppHooks {
#define KD_HOOK_MEMBER(name, event) hook::Hook<event> name;
  KD_PLAIN_HOOKS(KD_HOOK_MEMBER)
  KD_TAGGED_HOOKS(KD_HOOK_MEMBER)
#undef KD_HOOK_MEMBER
};

}  // namespace kd::core
