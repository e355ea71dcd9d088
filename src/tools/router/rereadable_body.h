// RereadableBody: a request body that can be read again from its first byte, so the request
// information (built for access rules) and the handler can both bind it.
#pragma once

#include <memory>
#include <string>

#include "tools/http/body.h"

namespace kd::router {

class RereadableBody final : public http::Body {
 public:
  // Bodies read beyond this are not kept for another read (an upload is parsed once and its
  // form kept by the event; holding a second copy of it in memory helps nobody).
  static constexpr size_t kMaxKeptBytes = 32 << 20;

  explicit RereadableBody(std::unique_ptr<http::Body> body, size_t max_kept = kMaxKeptBytes)
      : body_(std::move(body)), max_kept_(max_kept) {}

  // Reads on; at the end of the data, the next read starts again at the first byte.
  Result<size_t> Read(char* buffer, size_t size) override;
  // Starts again at the first byte. After a partial read only the bytes read so far are served
  // again; the unread rest of the underlying body is not returned any more.
  void Reread() override;
  void Close() override { body_->Close(); }

 private:
  std::unique_ptr<http::Body> body_;
  const size_t max_kept_;
  bool overflowed_ = false;  // more was read than is kept: no reading again
  bool from_copy_ = false;   // reading the copy instead of the body
  std::string copy_;         // what was read from the active source
  std::string replay_;       // the copy being replayed
  size_t replay_offset_ = 0;
};

}  // namespace kd::router
