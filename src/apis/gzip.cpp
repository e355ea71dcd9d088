/*
 * Compresses answers on the fly by putting a GzipWriter between the handlers and the real response
 * writer. The middleware takes a deflate state from a shared pool, swaps e.Response while the
 * chain runs, then calls Finish to send what is still held back. Until the writer knows whether it
 * will compress, it withholds status and body, because Content-Encoding must be settled before the
 * headers go out. Concurrent requests share the pool, whose list is locked; a writer serves one
 * request.
 */
#include "apis/gzip.h"

#include <zlib.h>

#include <mutex>
#include <vector>

#include "tools/http/mime.h"
#include "tools/router/api_error.h"

namespace kd::apis {
namespace {

constexpr size_t kChunk = 16 << 10;

// Deflate states of one level, kept for reuse: setting one up costs more than compressing a small
// answer.
class StreamPool {
 public:
  explicit StreamPool(int level) : level_(level) {}
  ~StreamPool() {
    for (z_stream* s : free_) {
      deflateEnd(s);
      delete s;
    }
  }

  z_stream* Get() {
    {
      // The lock ends with this block, so setting up a new state below does not hold up other
      // requests.
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        z_stream* s = free_.back();
        free_.pop_back();
        return s;
      }
    }
    // Zeroed because deflateInit2 reads zalloc, zfree and opaque, and null there selects zlib's
    // own allocators.
    auto* s = new z_stream{};
    // 15 window bits + 16: a gzip header and trailer instead of zlib's.
    if (deflateInit2(s, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete s;
      return nullptr;
    }
    return s;
  }

  // Takes ownership back. The reset drops the last answer's data but keeps the level; a state
  // beyond kMaxFree idle ones is released, so a burst of requests does not pin its memory.
  void Put(z_stream* s) {
    deflateReset(s);
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) {
      free_.push_back(s);
      return;
    }
    deflateEnd(s);
    delete s;
  }

 private:
  static constexpr size_t kMaxFree = 64;
  const int level_;
  std::mutex mu_;
  std::vector<z_stream*> free_;  // guarded by mu_
};

class GzipWriter final : public http::ResponseWriter {
 public:
  GzipWriter(http::ResponseWriter& wrapped, StreamPool& pool, z_stream* stream, size_t min_length)
      : wrapped_(wrapped), pool_(pool), stream_(stream), min_length_(min_length) {}
  ~GzipWriter() override { pool_.Put(stream_); }

  http::Headers& Header() override { return wrapped_.Header(); }
  // Records the first status instead of sending it; StartCompressing or Finish sends it once the
  // encoding is decided.
  void WriteHeader(int status) override {
    if (passing_) return wrapped_.WriteHeader(status);
    if (status_ == 0 && wrapped_.Header().Has("Content-Encoding")) {
      // Encoded already: compressing again would only make it unreadable.
      passing_ = true;
      return wrapped_.WriteHeader(status);
    }
    if (status_ == 0) status_ = status;
    // The handler's length counts plain bytes and would be wrong for the compressed body.
    wrapped_.Header().Del("Content-Length");
  }
  Result<> Write(std::string_view data) override {
    if (status_ == 0 && !passing_) WriteHeader(200);
    if (passing_) return wrapped_.Write(data);
    if (!wrapped_.Header().Has("Content-Type")) {
      wrapped_.Header().Set("Content-Type", http::DetectContentType(data));
    }
    wrote_body_ = wrote_body_ || !data.empty();
    if (!compressing_) {
      pending_.append(data);
      // With a minimum of 1000, writes of 600 and 500 bytes are held at 600 and start compression
      // at 1100. The empty check matters for a minimum of 0, where an empty write must not start a
      // gzip body.
      if (pending_.size() < min_length_ || pending_.empty()) return {};
      return StartCompressing();
    }
    return Deflate(data, Z_NO_FLUSH);
  }
  Result<> Flush() override {
    if (passing_) return wrapped_.Flush();
    // A flush wants the bytes out now, so compression starts even below the minimum length.
    if (!compressing_ && wrote_body_) {
      if (auto r = StartCompressing(); !r) return r;
    }
    if (compressing_) {
      if (auto r = Deflate({}, Z_SYNC_FLUSH); !r) return r;
    }
    return wrapped_.Flush();
  }
  http::ResponseWriter* Unwrap() override { return &wrapped_; }

  // After the chain: what is held back goes out.
  Result<> Finish() {
    if (passing_) return {};
    if (compressing_) return Deflate({}, Z_FINISH);
    // Without a body there is nothing to compress, so a gzip label is taken off. A status of 0
    // means the handler sent nothing, and the answer stays unstarted.
    if (!wrote_body_) {
      if (wrapped_.Header().Get("Content-Encoding") == "gzip") {
        wrapped_.Header().Del("Content-Encoding");
      }
      if (status_ != 0) wrapped_.WriteHeader(status_);
      return {};
    }
    // Shorter than the minimum: as it is.
    wrapped_.WriteHeader(status_);
    return wrapped_.Write(pending_);
  }

 private:
  Result<> StartCompressing() {
    compressing_ = true;
    // Must precede WriteHeader, which sends the headers.
    wrapped_.Header().Set("Content-Encoding", "gzip");
    wrapped_.WriteHeader(status_);
    std::string pending = std::move(pending_);
    return Deflate(pending, Z_NO_FLUSH);
  }

  Result<> Deflate(std::string_view data, int flush) {
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_->avail_in = static_cast<uInt>(data.size());
    char out[kChunk];
    // A full buffer means more output may be waiting. 40960 bytes leave as 16384, 16384 and 8192,
    // and the last round, with room to spare, ends the loop.
    do {
      stream_->next_out = reinterpret_cast<Bytef*>(out);
      stream_->avail_out = sizeof out;
      const int rc = deflate(stream_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: compression failed");
      const size_t produced = sizeof out - stream_->avail_out;
      if (produced > 0) {
        if (auto r = wrapped_.Write(std::string_view(out, produced)); !r) return r;
      }
    } while (stream_->avail_out == 0);
    return {};
  }

  http::ResponseWriter& wrapped_;
  StreamPool& pool_;
  z_stream* stream_;
  const size_t min_length_;
  int status_ = 0;
  bool compressing_ = false;
  bool passing_ = false;  // the handler's own encoding goes out untouched
  bool wrote_body_ = false;
  std::string pending_;
};

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  return accept_encoding.find("gzip") != std::string_view::npos;
}

Result<Middleware> GzipWithConfig(GzipConfig config) {
  if (config.Level < -2 || config.Level > 9) return Fail("invalid gzip level");
  auto pool = std::make_shared<StreamPool>(config.Level);
  const size_t min_length = config.MinLength;
  return Middleware{[pool, min_length](core::RequestEvent& e) -> Result<> {
                      // Added before the check, so caches also learn from a plain answer that it
                      // depends on Accept-Encoding.
                      e.Response->Header().Add("Vary", "Accept-Encoding");
                      if (!AcceptsGzip(e.Request->header.Get("Accept-Encoding"))) return e.Next();
                      z_stream* stream = pool->Get();
                      if (!stream) {
                        return Fail(e.InternalServerError({}, Error("failed to get gzip.Writer")));
                      }
                      http::ResponseWriter* original = e.Response;
                      GzipWriter writer(*original, *pool, stream, min_length);
                      e.Response = &writer;
                      Result<> result = e.Next();
                      // The writer lives in this frame, so the event gets back the one that
                      // outlives it.
                      e.Response = original;
                      // Finish runs after a failed chain too, but the chain's own error takes
                      // precedence over one from Finish.
                      if (auto finished = writer.Finish(); !finished && result) return finished;
                      return result;
                    },
                    kGzipMiddlewareId, 0};
}

// Dereferenced unchecked because the default level, -1, is within the accepted range.
Middleware Gzip() { return *GzipWithConfig({}); }

}  // namespace kd::apis
