// Background tasks: FireAndForget runs a function on the shared task pool. The pool starts a worker
// when none is idle (background work may block on I/O, so tasks must not wait behind each other),
// up to a cap past which tasks queue, and lets idle workers go after a while.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace kd::routine {

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// Runs fn on a background task. A failure (an exception escaping fn) is caught and printed through
// the standard process logger; it never ends the process. With a wait group, the group counts the
// task up before it starts and down when it ends.
void FireAndForget(std::function<void()> fn, WaitGroup* wg = nullptr);

}  // namespace kd::routine
