#include "tools/hook/hook.h"

#include <random>

namespace kd::hook {

std::string GenerateHandlerId() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string id(20, ' ');
  for (char& c : id) c = kAlphabet[pick(engine)];
  return id;
}

}  // namespace kd::hook
