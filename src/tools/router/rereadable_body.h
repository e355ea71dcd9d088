// RereadableBody: a request body that can be read again from its first byte, so the request
// information (built for access rules) and the handler can both bind it.
#pragma once

#include <memory>
#include <string>

#include "tools/http/body.h"

namespace kd::router {

class RereadableBody final : public http::Body {
 public:
  explicit RereadableBody(std::unique_ptr<http::Body> body) : body_(std::move(body)) {}

  // Reads on; at the end of the data, the next read starts again at the first byte.
  Result<size_t> Read(char* buffer, size_t size) override;
  // Starts again at the first byte. After a partial read only the bytes read so far are served
  // again; the unread rest of the underlying body is not returned any more.
  void Reread() override;
  void Close() override { body_->Close(); }

 private:
  std::unique_ptr<http::Body> body_;
  bool from_copy_ = false;  // reading the copy instead of the body
  std::string copy_;        // what was read from the active source
  std::string replay_;      // the copy being replayed
  size_t replay_offset_ = 0;
};

}  // namespace kd::router
