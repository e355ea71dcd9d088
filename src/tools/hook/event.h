// The base of every event record: the link to the step of the running chain that Next() runs.
#pragma once

#include <cstddef>

#include "tools/errors/error.h"

namespace kd::hook {

class Event;

namespace detail {

// A chain being run by one Trigger call and living on its stack. Building one links the event to
// its first step; destroying it puts back the link the event had before, so a step that triggers
// another hook with the same event continues its own chain afterwards, and a Next() called once
// the Trigger has returned finds no step instead of a dead chain.
class Chain {
 public:
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

 protected:
  inline Chain(Event& event, size_t length);
  inline ~Chain();

 private:
  friend class kd::hook::Event;

  // Runs step i; the event already points at step i + 1.
  virtual Result<> Run(Event& event, size_t i) = 0;

  Event& event_;
  size_t length_;
  Chain* saved_chain_;
  size_t saved_next_;
};

}  // namespace detail

class Event {
 public:
  Event() = default;
  // A copy (made to outlive the chain, or to trigger other hooks with) belongs to no chain: the
  // original's chain lives on another stack. Assigning keeps the target's own link.
  Event(const Event&) noexcept {}
  Event& operator=(const Event&) noexcept { return *this; }
  ~Event() = default;

  // Runs the rest of the chain: the following handlers and, at its end, the operation's own
  // default action. Returns success and does nothing when no step is left.
  Result<> Next() {
    if (chain_ == nullptr || next_ >= chain_->length_) return {};
    return chain_->Run(*this, next_++);
  }

 private:
  friend class detail::Chain;

  detail::Chain* chain_ = nullptr;
  size_t next_ = 0;
};

namespace detail {

Chain::Chain(Event& event, size_t length)
    : event_(event), length_(length), saved_chain_(event.chain_), saved_next_(event.next_) {
  event.chain_ = this;
  event.next_ = 0;
}

Chain::~Chain() {
  event_.chain_ = saved_chain_;
  event_.next_ = saved_next_;
}

}  // namespace detail

}  // namespace kd::hook
