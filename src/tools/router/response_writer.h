// The router's wrapper of the server's response writer: it remembers whether the head or body
// was written and with which status, so the error handler never writes a second answer and the
// request log knows the status.
#pragma once

#include "tools/http/response_writer.h"

namespace kd::router {

class ResponseWriter final : public http::ResponseWriter {
 public:
  explicit ResponseWriter(http::ResponseWriter& wrapped) : wrapped_(&wrapped) {}

  http::Headers& Header() override { return wrapped_->Header(); }
  void WriteHeader(int status) override {
    if (written_) return;
    written_ = true;
    status_ = status;
    wrapped_->WriteHeader(status);
  }
  Result<> Write(std::string_view data) override {
    if (!written_) WriteHeader(200);
    return wrapped_->Write(data);
  }
  Result<> Flush() override { return wrapped_->Flush(); }
  http::ResponseWriter* Unwrap() override { return wrapped_; }

  bool Written() const { return written_; }
  int Status() const { return status_; }

 private:
  http::ResponseWriter* wrapped_;
  bool written_ = false;
  int status_ = 0;
};

// Whether the answer was written, and its status, as the first router wrapper found by unwrapping
// from w tells; false and 0 when there is none.
bool Written(http::ResponseWriter& w);
int WrittenStatus(http::ResponseWriter& w);

}  // namespace kd::router
