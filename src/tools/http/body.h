// Reader: a source of bytes read in order; Body: the reader of a request body.
#pragma once

#include <cstddef>
#include <string>

#include "tools/errors/error.h"

namespace kd::http {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to size bytes into buffer; returns how many, 0 only at the end of the data.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// Reads the rest of the reader into a string, failing once it would grow past limit bytes.
Result<std::string> ReadAll(Reader& reader, size_t limit);

class Body : public Reader {
 public:
  // Starts the data again from its first byte, when a wrapper keeps what was read (the
  // rereadable body does; wrappers stacked on it forward the call). Others do nothing.
  virtual void Reread() {}
  virtual void Close() {}
};

// A body over bytes held in memory (tests, internal requests, bodies read ahead).
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

}  // namespace kd::http
