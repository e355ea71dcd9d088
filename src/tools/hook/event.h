// The base of every event record: the link to the next step of the chain that is running.
#pragma once

#include <functional>
#include <utility>

#include "tools/errors/error.h"

namespace kd::hook {

class Event {
 public:
  // Runs the rest of the chain: the following handlers and, at its end, the operation's own
  // default action. Returns success and does nothing when no step is left.
  Result<> Next() {
    if (!next_) return {};
    // The step re-links next_ before it runs its handler, so it must not run from inside next_.
    auto step = std::move(next_);
    next_ = nullptr;
    return step();
  }

 private:
  template <class T>
  friend class Hook;

  std::function<Result<>()> next_;
};

}  // namespace kd::hook
