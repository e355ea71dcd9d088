// Context: the deadline and cancellation of one operation, shared by everything it calls.
//
// A context is immutable once made; derived contexts add a deadline or a cancel switch and see
// their parent's. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "tools/errors/error.h"

namespace kd {

// "context deadline exceeded"
const Error& ErrDeadlineExceeded();
// "context canceled"
const Error& ErrCanceled();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never expires and is never canceled.
  static std::shared_ptr<const Context> Background();

  // A child that expires after the timeout (or at the parent's deadline, if sooner).
  static std::shared_ptr<const Context> WithTimeout(std::shared_ptr<const Context> parent,
                                                    Clock::duration timeout);

  // A child with its own cancel switch; Cancel() on it cancels it and everything derived from it.
  static std::shared_ptr<const Context> WithCancel(std::shared_ptr<const Context> parent);

  void Cancel() const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The reason the context is done (ErrCanceled or ErrDeadlineExceeded), or success.
  Result<> Err() const;
  bool Done() const { return !Err().has_value(); }

 private:
  Context(std::shared_ptr<const Context> parent, std::optional<Clock::time_point> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}

  std::shared_ptr<const Context> parent_;
  std::optional<Clock::time_point> deadline_;
  mutable std::atomic<bool> canceled_{false};
};

using ContextPtr = std::shared_ptr<const Context>;

}  // namespace kd
