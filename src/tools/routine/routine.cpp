#include "tools/routine/routine.h"

#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "tools/logger/logger.h"

namespace kd::routine {
namespace {

class TaskPool {
 public:
  void Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    // An idle worker counts as idle until it wakes up, so several tasks submitted in a row could
    // all be handed to the same one: only as many queued tasks as idle workers can be served.
    if (queue_.size() <= static_cast<size_t>(idle_)) {
      cv_.notify_one();
      return;
    }
    if (workers_ >= kMaxWorkers) return;  // a busy worker takes it when done
    ++workers_;
    try {
      std::thread([this] { Work(); }).detach();
    } catch (const std::system_error&) {
      // Out of threads: leave the task to the running workers, or run it here when there is none
      // so that it is not lost.
      if (--workers_ > 0) return;
      auto orphan = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      orphan();
    }
  }

 private:
  static constexpr int kMaxWorkers = 512;
  static constexpr auto kIdleTimeout = std::chrono::seconds(30);

  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleTimeout, [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --workers_;
          return;
        }
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int workers_ = 0;                          // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
};

TaskPool& SharedPool() {
  // Never destroyed: detached workers may still be waiting on it while the process exits.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger::PrintStd(std::string("RECOVERED FROM PANIC (safe to ignore): ") + e.what());
  } catch (...) {
    logger::PrintStd("RECOVERED FROM PANIC (safe to ignore): unknown exception");
  }
}

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

void FireAndForget(std::function<void()> fn, WaitGroup* wg) {
  if (wg != nullptr) wg->Add(1);
  SharedPool().Submit([fn = std::move(fn), wg] {
    RunGuarded(fn);
    if (wg != nullptr) wg->Done();
  });
}

}  // namespace kd::routine
