// Snapshot<T>: an immutable value behind one atomic pointer, replaced whole. For state that is read
// on every request and changed rarely (database handles, settings, the collections index, hook
// handler lists): readers take no lock and allocate nothing; a writer publishes a new value and
// the old one lives on for the readers that still hold it.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace kd::sync {

template <class T>
class Snapshot {
 public:
  using Ptr = std::shared_ptr<const T>;

  Snapshot() = default;
  explicit Snapshot(Ptr initial) : ptr_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The current value (null when none was published).
  //
  // Not ptr_.load(): in this standard library (GCC 12) load() drops the pointer's internal lock
  // with relaxed order, so nothing orders its read before a later store's write (a data race that
  // ThreadSanitizer reports). A compare-exchange reads the same value and releases the lock with
  // the order given; when it succeeds it only puts back the same null value.
  Ptr Load() const {
    Ptr current;
    ptr_.compare_exchange_strong(current, current, std::memory_order_seq_cst,
                                 std::memory_order_seq_cst);
    return current;
  }

  void Store(Ptr next) { ptr_.store(std::move(next)); }

  Ptr Exchange(Ptr next) { return ptr_.exchange(std::move(next)); }

  // Replaces expected by next; on failure, expected becomes the current value.
  bool CompareExchange(Ptr& expected, Ptr next) {
    return ptr_.compare_exchange_strong(expected, std::move(next));
  }

 private:
  mutable std::atomic<Ptr> ptr_;
};

}  // namespace kd::sync
