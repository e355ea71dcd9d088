// ResponseWriter: where a handler writes its answer. The server's writer buffers a small answer
// and sends it whole (with its length) when the handler returns; a Flush, or a body that outgrows
// the buffer, sends the head at once and streams the rest. Wrappers (the router's recorder, a
// gzip writer) hold another writer and hand it out through Unwrap.
//
// Thread safety: the server's writer may be written and flushed from any thread (server-sent
// events are written by the broadcaster, not by the handler); calls are serialised inside it.
#pragma once

#include <memory>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/http/event_stream.h"
#include "tools/http/headers.h"

namespace kd::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields to send; changes after the head is written have no effect.
  virtual Headers& Header() = 0;
  // Writes the status line and the header fields; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, writing the head with status 200 first if it was not written.
  virtual Result<> Write(std::string_view data) = 0;
  // Sends what is buffered to the client now.
  virtual Result<> Flush() = 0;
  // The writer this one wraps, or null.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Hands the rest of the answer over to a stream (see TakeOverStream); null when this writer
  // cannot.
  virtual std::shared_ptr<EventStream> TakeOver(const EventStream::Limits&) { return nullptr; }
};

}  // namespace kd::http
