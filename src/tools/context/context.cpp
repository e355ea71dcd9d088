/*
 * Links contexts into a chain from child to parent. A child's effective deadline is fixed when it
 * is made, while cancellation is looked up along the chain on each Err call, so canceling a parent
 * also reaches children that already exist.
 */
#include "tools/context/context.h"

namespace kd {

const Error& ErrDeadlineExceeded() {
  static const Error error = Error::Sentinel("context deadline exceeded");
  return error;
}

const Error& ErrCanceled() {
  static const Error error = Error::Sentinel("context canceled");
  return error;
}

std::shared_ptr<const Context> Context::Background() {
  static const std::shared_ptr<const Context> background(new Context(nullptr, std::nullopt));
  return background;
}

std::shared_ptr<const Context> Context::WithTimeout(std::shared_ptr<const Context> parent,
                                                    Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  // With 10 s left on the parent, a 30 s timeout still ends after 10 s. This is why Err checks
  // only its own deadline.
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  return std::shared_ptr<const Context>(new Context(std::move(parent), deadline));
}

std::shared_ptr<const Context> Context::WithCancel(std::shared_ptr<const Context> parent) {
  auto deadline = parent ? parent->deadline_ : std::nullopt;
  return std::shared_ptr<const Context>(new Context(std::move(parent), deadline));
}

void Context::Cancel() const { canceled_.store(true); }

Result<> Context::Err() const {
  // Cancellation is tested first, so a context both canceled and expired reports ErrCanceled.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->canceled_.load(std::memory_order_relaxed)) return Fail(ErrCanceled());
  }
  if (deadline_ && Clock::now() >= *deadline_) return Fail(ErrDeadlineExceeded());
  return {};
}

}  // namespace kd
