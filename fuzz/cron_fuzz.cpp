// Cron expressions.
#include <cstdint>
#include <string_view>

#include "tools/cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kd::cron::NewSchedule(std::string_view(reinterpret_cast<const char*>(data), size));
  // A rejected expression is an ordinary result, so its error is dropped here.
  return 0;
}
