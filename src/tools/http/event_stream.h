// EventStream: an answer that goes on after its handler returned, such as a stream of
// server-sent events. The handler takes the stream over from its writer (TakeOverStream): the
// head is sent at once, and once the handler returns the connection's coroutine writes whatever
// any thread pushes, asynchronously. An open stream holds no thread and no blocked task while it
// waits; one stream of a client that stops reading cannot pile up work (see Limits).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kd::http {

class ResponseWriter;

class EventStream {
 public:
  struct Limits {
    size_t max_queued_messages = 512;  // pushed but not yet written
    size_t max_queued_bytes = 4 << 20;
    // The longest wait for the client to take part of a write; beyond it the stream ends.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  };

  // Why a stream ended.
  enum class EndReason {
    kClosed,       // Close was called
    kIdle,         // nothing was pushed for the idle timeout
    kClientGone,   // the client closed its end (or the server shut down)
    kWriteFailed,  // a write failed or stalled
    kOverflow,     // a push would have passed the limits
  };

  virtual ~EventStream() = default;

  // Queues data to be written, in push order. False when the stream has ended, or when the data
  // would take it over its limits, which ends it.
  virtual bool Push(std::string data) = 0;
  // Ends the stream once what is queued is written.
  virtual void Close() = 0;
  virtual bool Ended() const = 0;
  // Ends the stream when nothing was pushed for that long (zero: never). Counted from the last
  // push, or from now when nothing was pushed yet.
  virtual void SetIdleTimeout(std::chrono::milliseconds timeout) = 0;
  // Runs fn once when the stream has ended, with the reason. Set it before the handler returns.
  // It runs on one of the server's threads and must not block.
  virtual void OnEnd(std::function<void(EndReason)> fn) = 0;
};

// Takes over the answer written to w (through its wrappers) as a stream: the head goes out now,
// with the body framed so that it can go on for as long as the stream lasts. Null when the
// writer cannot stream (an in-memory writer of tests). After it, the handler writes nothing more
// to w.
std::shared_ptr<EventStream> TakeOverStream(ResponseWriter& w, EventStream::Limits limits = {});

}  // namespace kd::http
