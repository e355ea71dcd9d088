// Snapshot<T>: an immutable value behind one atomic pointer, replaced whole. For state that is read
// on every request and changed rarely (database handles, settings, the collections index, hook
// handler lists): a writer publishes a new value and the old one lives on for the readers that
// still hold it.
//
// Readers normally share nothing but a version number: each thread keeps the value it read last
// in a small cache of its own and reads the pointer again only when the version moved. (The
// atomic shared pointer of this standard library guards every access with a lock bit that many
// threads spin and sleep on; reading it for every request of sixteen threads cost a tenth of the
// server's time.) A cached value stays alive until its slot is reused or the thread ends.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  Ptr Load() const {
    // The version is read first: a value cached under it is at least as new as that version
    // (every change stores the pointer before it moves the version).
    const uint64_t version = version_.load(std::memory_order_acquire);
    Slot& slot = Slots()[id_ % kSlots];
    if (slot.id == id_ && slot.version == version) return slot.ptr;
    Ptr current = LoadShared();
    slot.id = id_;
    slot.version = version;
    slot.ptr = current;
    return current;
  }

  void Store(Ptr next) {
    ptr_.store(std::move(next));
    version_.fetch_add(1, std::memory_order_acq_rel);
  }

  Ptr Exchange(Ptr next) {
    Ptr old = ptr_.exchange(std::move(next));
    version_.fetch_add(1, std::memory_order_acq_rel);
    return old;
  }

  // Replaces expected by next; on failure, expected becomes the current value.
  bool CompareExchange(Ptr& expected, Ptr next) {
    if (!ptr_.compare_exchange_strong(expected, std::move(next))) return false;
    version_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

 private:
  static constexpr size_t kSlots = 64;
  struct Slot {
    uint64_t id = 0;  // the snapshot whose value this is (ids are never reused)
    uint64_t version = 0;
    Ptr ptr;
  };
  static Slot* Slots() {
    thread_local Slot slots[kSlots];
    return slots;
  }
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  // Not ptr_.load(): in this standard library (GCC 12) load() drops the pointer's internal lock
  // with relaxed order, so nothing orders its read before a later store's write (a data race that
  // ThreadSanitizer reports). A compare-exchange reads the same value and releases the lock with
  // the order given; when it succeeds it only puts back the same null value.
  Ptr LoadShared() const {
    Ptr current;
    ptr_.compare_exchange_strong(current, current, std::memory_order_seq_cst,
                                 std::memory_order_seq_cst);
    return current;
  }

  const uint64_t id_ = NextId();
  std::atomic<uint64_t> version_{0};
  mutable std::atomic<Ptr> ptr_;
};

}  // namespace kd::sync
