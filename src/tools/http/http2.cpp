#include "tools/http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/http/event_stream.h"
#include "tools/http/headers.h"
#include "tools/http/mime.h"
#include "tools/http/status.h"
#include "tools/strings/strings.h"

namespace kd::http::h2 {

using Clock = Session::Clock;

class EventStreamOnH2;

namespace {
std::atomic<int64_t> live_streams{0};
}  // namespace

// What a request's handler and the connection share. The request is the connection's until the
// handler starts, then the handler's; everything under mu is shared.
class Stream {
 public:
  explicit Stream(int32_t stream_id) : id(stream_id) { live_streams.fetch_add(1); }
  ~Stream() { live_streams.fetch_sub(1); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  size_t Pending() const { return out.size() - out_offset; }

  const int32_t id;
  Request request;
  // The connection's alone.
  size_t header_bytes = 0;
  std::vector<std::string> cookies;
  bool dispatched = false;
  bool no_body = false;    // the request ended with its head
  bool submitted = false;  // the answer's head went to the framer
  bool deferred = false;   // the framer waits for body bytes
  Clock::time_point last_taken = Clock::now();

  std::mutex mu;
  std::condition_variable cv;  // body bytes arrived, answer bytes were taken, the stream closed
  // The request body.
  std::deque<std::string> chunks;  // guarded by mu
  size_t chunk_offset = 0;         // guarded by mu
  bool body_ended = false;         // guarded by mu
  size_t unread_bytes = 0;         // received, not read; guarded by mu
  size_t read_bytes = 0;           // read, not yet given back to the client; guarded by mu
  bool handler_done = false;       // guarded by mu
  // The answer.
  bool head_request = false;     // set before the handler starts
  bool wrote_header = false;     // guarded by mu
  int status = 0;                // guarded by mu
  Headers headers;               // the head as sent; guarded by mu
  bool head_ready = false;       // guarded by mu
  std::string out;               // body bytes not yet framed, from out_offset; guarded by mu
  size_t out_offset = 0;         // guarded by mu
  size_t body_bytes = 0;         // written by the handler; guarded by mu
  bool finished = false;         // no more body bytes will come; guarded by mu
  bool streaming = false;        // the length is not known when the head goes; guarded by mu
  bool reset_requested = false;  // guarded by mu
  bool closed = false;           // by the client, a limit or the connection; guarded by mu
  std::shared_ptr<EventStreamOnH2> events;  // guarded by mu
  size_t queued_messages = 0;               // pushed and not yet all taken; guarded by mu
};

// An answer that goes on after its handler returned (server-sent events): pushes append to the
// stream's answer bytes.
class EventStreamOnH2 final : public EventStream {
 public:
  EventStreamOnH2(std::shared_ptr<Stream> stream, Limits limits, std::function<void()> wake)
      : stream_(std::move(stream)), limits_(limits), wake_(std::move(wake)) {}

  bool Push(std::string data) override {
    bool queued = false;
    {
      std::lock_guard lock(stream_->mu);
      if (ended_ || stream_->closed || stream_->finished) return false;
      if (stream_->Pending() + data.size() > limits_.max_queued_bytes ||
          stream_->queued_messages + 1 > limits_.max_queued_messages) {
        // A client that does not keep up loses its stream, not the server its memory.
        reason_ = EndReason::kOverflow;
        stream_->reset_requested = true;
      } else {
        stream_->out += data;
        stream_->queued_messages += 1;
        last_push_ = Clock::now();
        queued = true;
      }
    }
    wake_();
    return queued;
  }

  void Close() override {
    {
      std::lock_guard lock(stream_->mu);
      stream_->finished = true;
    }
    wake_();
  }

  bool Ended() const override { return ended_; }

  void SetIdleTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(stream_->mu);
    idle_timeout_ = timeout;
    last_push_ = Clock::now();
  }

  void OnEnd(std::function<void(EndReason)> fn) override {
    std::lock_guard lock(stream_->mu);
    on_end_ = std::move(fn);
  }

  // The connection's: whether the stream has been idle past its timeout (mu held).
  bool IdleLocked(Clock::time_point now) {
    return idle_timeout_.count() > 0 && now - last_push_ >= idle_timeout_;
  }
  void SetReasonLocked(EndReason reason) { reason_ = reason; }
  const Limits& limits() const { return limits_; }

  // Ends the stream once, with the reason set earlier or the given one.
  void End(EndReason fallback) {
    std::function<void(EndReason)> fn;
    EndReason reason;
    {
      std::lock_guard lock(stream_->mu);
      if (ended_) return;
      ended_ = true;
      reason = reason_.value_or(fallback);
      fn = std::move(on_end_);
    }
    if (fn) fn(reason);
  }

 private:
  std::shared_ptr<Stream> stream_;
  const Limits limits_;
  std::function<void()> wake_;
  std::atomic<bool> ended_{false};
  std::optional<EndReason> reason_;             // guarded by stream_->mu
  std::chrono::milliseconds idle_timeout_{0};   // guarded by stream_->mu
  Clock::time_point last_push_ = Clock::now();  // guarded by stream_->mu
  std::function<void(EndReason)> on_end_;       // guarded by stream_->mu
};

namespace {

// The threads that run the handlers of every HTTP/2 stream: a fixed number, so that no flood of
// streams can make threads (and their memory) without bound; each session keeps its own queue
// beyond its share (see Session::StartHandlers), so one connection cannot hold them all.
class HandlerPool {
 public:
  static HandlerPool& Get() {
    // Never destroyed: its threads may still wait for work while the process ends.
    static HandlerPool* pool = new HandlerPool(
        std::clamp(2 * static_cast<int>(std::thread::hardware_concurrency()), 8, 32));
    return *pool;
  }

  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  explicit HandlerPool(int threads) {
    for (int i = 0; i < threads; ++i) {
      std::thread([this] { Work(); }).detach();
    }
  }

  void Work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

// The request body: what the client sent on the stream, read as it arrives. Each read may wait
// up to the read timeout; the bytes read are given back to the client's flow-control window.
class StreamBody final : public Body {
 public:
  // The body is the stream's own (its request holds it), so it refers to the stream plainly.
  StreamBody(Stream* stream, std::chrono::milliseconds timeout, std::function<void()> wake)
      : s_(stream), timeout_(timeout), wake_(std::move(wake)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (size == 0) return size_t{0};
    std::unique_lock lock(s_->mu);
    const auto deadline = Clock::now() + timeout_;
    while (s_->chunks.empty()) {
      if (s_->body_ended) return size_t{0};
      if (s_->closed) return Fail("http2: reading the request body: the stream was closed");
      if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout && s_->chunks.empty() &&
          !s_->body_ended && !s_->closed) {
        return Fail("http2: reading the request body: timed out");
      }
    }
    const std::string& front = s_->chunks.front();
    const size_t n = std::min(size, front.size() - s_->chunk_offset);
    std::memcpy(buffer, front.data() + s_->chunk_offset, n);
    s_->chunk_offset += n;
    if (s_->chunk_offset == front.size()) {
      s_->chunks.pop_front();
      s_->chunk_offset = 0;
    }
    s_->unread_bytes -= n;
    s_->read_bytes += n;
    lock.unlock();
    wake_();
    return n;
  }

 private:
  Stream* s_;
  const std::chrono::milliseconds timeout_;
  std::function<void()> wake_;
};

// The answer of one stream. A small answer is kept until the handler returns and goes with its
// length; a flush, a body past the buffer or an event stream sends the head at once.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<Stream> stream, const SessionOptions& options,
               std::function<void()> wake)
      : s_(std::move(stream)),
        limit_(options.response_buffer_bytes),
        timeout_(options.write_timeout),
        wake_(std::move(wake)) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    std::lock_guard lock(s_->mu);
    WriteHeaderLocked(status);
  }

  Result<> Write(std::string_view data) override {
    std::unique_lock lock(s_->mu);
    WriteHeaderLocked(200);
    if (StatusHasNoBody(s_->status))
      return Fail("http: request method or response status code does not allow body");
    if (s_->closed) return Fail("http2: write: the stream was closed");
    s_->body_bytes += data.size();
    if (s_->head_request) return {};
    s_->out.append(data);
    if (!s_->head_ready && s_->Pending() <= limit_) return {};
    HeadReadyLocked();
    lock.unlock();
    wake_();
    lock.lock();
    // The client takes the answer at its pace: wait while more than the buffer is pending, for
    // at most the timeout without progress.
    auto deadline = Clock::now() + timeout_;
    while (s_->Pending() > limit_ && !s_->closed) {
      const size_t before = s_->Pending();
      if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout && s_->Pending() >= before &&
          !s_->closed) {
        return Fail("http2: write: the client took nothing for too long");
      }
      if (s_->Pending() < before) deadline = Clock::now() + timeout_;
    }
    if (s_->closed) return Fail("http2: write: the stream was closed");
    return {};
  }

  Result<> Flush() override {
    {
      std::lock_guard lock(s_->mu);
      WriteHeaderLocked(200);
      if (s_->closed) return Fail("http2: write: the stream was closed");
      HeadReadyLocked();
    }
    wake_();
    return {};
  }

  std::shared_ptr<EventStream> TakeOver(const EventStream::Limits& limits) override {
    std::shared_ptr<EventStreamOnH2> events;
    {
      std::lock_guard lock(s_->mu);
      WriteHeaderLocked(200);
      if (s_->head_request || StatusHasNoBody(s_->status) || s_->closed || s_->events) {
        return nullptr;
      }
      s_->streaming = true;
      HeadReadyLocked();
      events = std::make_shared<EventStreamOnH2>(s_, limits, wake_);
      s_->events = events;
    }
    wake_();
    return events;
  }

  // After the handler returned: the answer is complete (unless an event stream goes on).
  void Finish(bool failed) {
    {
      std::lock_guard lock(s_->mu);
      if (failed && !s_->wrote_header) {
        header_.Clear();
        header_.Set("Content-Type", "text/plain; charset=utf-8");
        WriteHeaderLocked(500);
        s_->out = "Internal Server Error\n";
      } else if (failed) {
        s_->reset_requested = true;  // the head is out: the client can only be told by a reset
      }
      WriteHeaderLocked(200);
      if (!s_->events) s_->finished = true;
      HeadReadyLocked();
    }
    wake_();
  }

 private:
  void WriteHeaderLocked(int status) {
    if (s_->wrote_header) return;
    if (status < 100 || status > 999) status = 500;
    s_->wrote_header = true;
    s_->status = status;
  }

  // The head is settled now: later changes of the header fields have no effect.
  void HeadReadyLocked() {
    if (s_->head_ready) return;
    if (!StatusHasNoBody(s_->status) && !header_.Has("Content-Type") && !s_->out.empty()) {
      header_.Set("Content-Type", DetectContentType(std::string_view(s_->out).substr(0, 512)));
    }
    s_->headers = header_;
    if (!s_->finished) s_->streaming = true;
    s_->head_ready = true;
  }

  std::shared_ptr<Stream> s_;
  Headers header_;
  const size_t limit_;
  const std::chrono::milliseconds timeout_;
  std::function<void()> wake_;
};

// Header fields that belong to an HTTP/1.1 connection and are never sent over HTTP/2.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The framer's callbacks, with the Session as their user data.
struct Callbacks {
  static Session& Of(void* user) { return *static_cast<Session*>(user); }

  static int BeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>(frame->hd.stream_id);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    Of(user).streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (s == nullptr || s->dispatched) return 0;  // trailers are not kept
    s->header_bytes += name_length + value_length + 32;
    if (s->header_bytes > Of(user).options_.max_header_bytes) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    const std::string_view n(reinterpret_cast<const char*>(name), name_length);
    const std::string_view v(reinterpret_cast<const char*>(value), value_length);
    Request& r = s->request;
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.target = v;
    } else if (n == ":authority") {
      if (!r.header.Has("Host")) r.header.Add("Host", v);
    } else if (n == "host") {
      r.header.Set("Host", v);
    } else if (n == "cookie") {
      s->cookies.emplace_back(v);  // sent in pieces; one field again below (RFC 9113, 8.2.3)
    } else if (!n.starts_with(':')) {
      r.header.Add(CanonicalHeaderKey(n), v);
    }
    return 0;
  }

  static int FrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Session& self = Of(user);
    self.last_activity_ = Clock::now();
    if (frame->hd.type == NGHTTP2_RST_STREAM && !self.CountReset()) {
      self.failed_ = true;
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    switch (frame->hd.type) {
      case NGHTTP2_PING:
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PRIORITY:
      case NGHTTP2_RST_STREAM:
      case NGHTTP2_WINDOW_UPDATE:
        if (!self.CountControlFrame()) {
          self.failed_ = true;
          nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return 0;
      default:
        break;
    }
    auto* raw =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (raw == nullptr) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !raw->dispatched) {
      auto found = self.streams_.find(frame->hd.stream_id);
      if (found == self.streams_.end()) return 0;
      if (end_stream) {
        std::lock_guard lock(raw->mu);
        raw->body_ended = true;
      }
      raw->dispatched = true;
      raw->no_body = end_stream;
      // Started once the bytes read so far are all taken in: a stream reset in the same read
      // (a rapid reset) never costs a handler.
      self.waiting_.push_back(found->second);
      return 0;
    }
    if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      std::lock_guard lock(raw->mu);
      raw->body_ended = true;
      raw->cv.notify_all();
    }
    return 0;
  }

  static int DataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                       size_t length, void*) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (s != nullptr) {
      std::lock_guard lock(s->mu);
      if (!s->handler_done && !s->closed) {
        s->chunks.emplace_back(reinterpret_cast<const char*>(data), length);
        s->unread_bytes += length;
        s->cv.notify_all();
        return 0;
      }
    }
    // Nobody reads it: the window goes back at once.
    nghttp2_session_consume(session, stream_id, length);
    return 0;
  }

  static int StreamClosed(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                          void* user) {
    Session& self = Of(user);
    auto found = self.streams_.find(stream_id);
    if (found == self.streams_.end()) return 0;
    std::shared_ptr<Stream> s = std::move(found->second);
    self.streams_.erase(found);
    size_t unconsumed = 0;
    std::shared_ptr<EventStreamOnH2> events;
    bool complete = false;
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
      unconsumed = s->unread_bytes + s->read_bytes;
      s->unread_bytes = s->read_bytes = 0;
      s->chunks.clear();
      events = std::move(s->events);
      complete = s->finished && s->Pending() == 0;
      s->cv.notify_all();
    }
    // What the stream's reader never took still counts against the connection's window.
    if (unconsumed > 0) nghttp2_session_consume_connection(session, unconsumed);
    if (s->request.context) s->request.context->Cancel();
    if (events) {
      events->End(error_code == NGHTTP2_NO_ERROR && complete ? EventStream::EndReason::kClosed
                                                             : EventStream::EndReason::kClientGone);
    }
    return 0;
  }

  static ssize_t ReadData(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*) {
    Stream& s = *static_cast<Stream*>(source->ptr);
    std::lock_guard lock(s.mu);
    const size_t n = std::min(length, s.Pending());
    std::memcpy(buffer, s.out.data() + s.out_offset, n);
    s.out_offset += n;
    if (s.out_offset == s.out.size()) {
      s.out.clear();
      s.out_offset = 0;
      s.queued_messages = 0;
    } else if (s.out_offset >= (1u << 20)) {
      s.out.erase(0, s.out_offset);
      s.out_offset = 0;
    }
    if (n > 0) {
      s.last_taken = Clock::now();
      s.cv.notify_all();
    }
    if (s.Pending() == 0 && s.finished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

int64_t LiveStreams() { return live_streams.load(); }

Session::Session(const Handler& handler, SessionOptions options, ContextPtr base,
                 std::string remote_addr, bool tls, std::function<void()> wake)
    : handler_(handler),
      options_(options),
      base_(std::move(base)),
      remote_addr_(std::move(remote_addr)),
      tls_(tls),
      wake_(std::move(wake)),
      resets_left_(static_cast<double>(options_.reset_burst)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::FrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::StreamClosed);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows open as handlers read, not as bytes arrive: a body never piles up in memory.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_outbound_ack(option, 1000);
  // The framer's own reset limit stays behind ours, which names the reason (ENHANCE_YOUR_CALM).
  nghttp2_option_set_stream_reset_rate_limit(option, 2 * options_.reset_burst,
                                             2 * options_.reset_rate);
  nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.stream_window_bytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.max_header_bytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(options_.connection_window_bytes));
}

Session::~Session() {
  Abort();
  nghttp2_session_del(session_);
}

bool Session::CountControlFrame() {
  const auto now = Clock::now();
  if (now - control_window_start_ >= std::chrono::seconds(1)) {
    control_window_start_ = now;
    control_frames_ = 0;
  }
  return ++control_frames_ <= options_.max_control_frames_per_second;
}

// A bucket of reset_burst resets that refills at reset_rate a second.
bool Session::CountReset() {
  const auto now = Clock::now();
  const double refill = std::chrono::duration<double>(now - resets_updated_).count() *
                        static_cast<double>(options_.reset_rate);
  resets_left_ = std::min(static_cast<double>(options_.reset_burst), resets_left_ + refill);
  resets_updated_ = now;
  if (resets_left_ < 1) return false;
  resets_left_ -= 1;
  return true;
}

bool Session::Receive(const char* data, size_t size) {
  const ssize_t read =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
  if (read < 0) {
    failed_ = true;
    // A protocol error: tell the client why before the connection ends.
    nghttp2_session_terminate_session(
        session_, read == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
  }
  StartHandlers();
  return !failed_;
}

void Session::StartHandlers() {
  while (!waiting_.empty() && running_->load() < options_.max_running_handlers) {
    std::shared_ptr<Stream> stream = std::move(waiting_.front());
    waiting_.pop_front();
    bool closed = false;
    {
      std::lock_guard lock(stream->mu);
      closed = stream->closed;
    }
    if (!closed && !failed_) Dispatch(stream);
  }
}

void Session::Dispatch(const std::shared_ptr<Stream>& stream) {
  Stream& s = *stream;
  Request& r = s.request;
  if (!s.cookies.empty()) {
    std::string joined;
    for (const auto& piece : s.cookies) {
      if (!joined.empty()) joined += "; ";
      joined += piece;
    }
    r.header.Add("Cookie", joined);
    s.cookies.clear();
  }
  const size_t question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) r.raw_query = r.target.substr(question + 1);
  r.version = 20;
  r.remote_addr = remote_addr_;
  r.tls = tls_;
  r.context = Context::WithCancel(base_);
  {
    std::lock_guard lock(s.mu);
    s.head_request = r.method == "HEAD";
    if (auto length = r.header.Get("Content-Length"); !length.empty()) {
      r.content_length = std::strtoll(std::string(length).c_str(), nullptr, 10);
    } else {
      r.content_length = s.no_body ? 0 : -1;
    }
  }
  r.body = std::make_unique<StreamBody>(stream.get(), options_.read_timeout, wake_);

  running_->fetch_add(1);
  HandlerPool::Get().Run(
      [stream, &handler = handler_, options = options_, wake = wake_, running = running_] {
        bool closed = false;
        {
          std::lock_guard lock(stream->mu);
          closed = stream->closed;
        }
        // A stream the client reset before its turn costs no handler.
        if (!closed) {
          StreamWriter writer(stream, options, wake);
          bool failed = false;
          try {
            handler(writer, stream->request);
          } catch (...) {
            failed = true;
          }
          writer.Finish(failed);
        }
        {
          std::lock_guard lock(stream->mu);
          stream->handler_done = true;
          // The body the handler left unread goes back to the client's window.
          stream->read_bytes += stream->unread_bytes;
          stream->unread_bytes = 0;
          stream->chunks.clear();
        }
        running->fetch_sub(1);
        wake();
      });
}

void Session::Sync(Stream& s) {
  size_t consume = 0;
  bool submit = false;
  bool has_body = false;
  bool resume = false;
  bool reset = false;
  std::vector<std::string> storage;
  std::vector<nghttp2_nv> fields;
  {
    std::lock_guard lock(s.mu);
    consume = s.read_bytes;
    s.read_bytes = 0;
    reset = s.reset_requested;
    if (!s.submitted && s.head_ready) {
      s.submitted = submit = true;
      const bool no_body = StatusHasNoBody(s.status);
      has_body = !no_body && !s.head_request;
      Headers& h = s.headers;
      if (no_body) {
        h.Del("Transfer-Encoding");
        if (s.status != 304) h.Del("Content-Length");
      } else if (!s.streaming && !h.Has("Content-Length")) {
        h.Set("Content-Length", std::to_string(s.head_request ? s.body_bytes : s.Pending()));
      }
      storage.reserve(2 * h.Fields().size() + 4);
      storage.emplace_back(":status");
      storage.emplace_back(std::to_string(s.status));
      for (const auto& field : h.Fields()) {
        std::string name = strings::ToLowerASCII(field.name);
        if (name.empty() || ConnectionSpecific(name)) continue;
        storage.push_back(std::move(name));
        storage.push_back(SanitizeHeaderValue(field.value));
      }
      if (!h.Has("Date")) {
        storage.emplace_back("date");
        storage.emplace_back(DateNow());
      }
    } else if (s.submitted && s.deferred && (s.Pending() > 0 || s.finished)) {
      s.deferred = false;
      resume = true;
    }
  }
  if (consume > 0) nghttp2_session_consume(session_, s.id, consume);
  if (submit) {
    fields.reserve(storage.size() / 2);
    for (size_t i = 0; i + 1 < storage.size(); i += 2)
      fields.push_back(Field(storage[i], storage[i + 1]));
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = Callbacks::ReadData;
    nghttp2_submit_response(session_, s.id, fields.data(), fields.size(),
                            has_body ? &provider : nullptr);
  }
  if (resume) nghttp2_session_resume_data(session_, s.id);
  if (reset) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
}

void Session::Output(std::string& out, size_t max_bytes) {
  StartHandlers();  // the share of handlers that returned since
  // Sync may close streams (a reset): iterate over a copy of the list.
  std::vector<std::shared_ptr<Stream>> open;
  open.reserve(streams_.size());
  for (const auto& [id, stream] : streams_) {
    if (stream->dispatched) open.push_back(stream);
  }
  for (const auto& stream : open) Sync(*stream);
  while (out.size() < max_bytes) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      if (n < 0) failed_ = true;
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

bool Session::Done() const {
  const bool want_write = nghttp2_session_want_write(session_) != 0;
  if (!nghttp2_session_want_read(session_) && !want_write) return true;
  return (going_away_ || failed_) && streams_.empty() && !want_write;
}

void Session::GoAway() {
  if (going_away_) return;
  going_away_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void Session::Tick(Clock::time_point now) {
  std::vector<std::shared_ptr<Stream>> stalled;
  for (const auto& [id, stream] : streams_) {
    Stream& s = *stream;
    std::lock_guard lock(s.mu);
    if (s.events && !s.finished && s.events->IdleLocked(now)) {
      s.events->SetReasonLocked(EventStream::EndReason::kIdle);
      s.finished = true;
    }
    const auto timeout = s.events ? std::chrono::milliseconds(s.events->limits().write_timeout)
                                  : options_.write_timeout;
    if (s.submitted && s.Pending() > 0 && now - s.last_taken > timeout) {
      if (s.events) s.events->SetReasonLocked(EventStream::EndReason::kWriteFailed);
      s.reset_requested = true;
    }
  }
  if (streams_.empty() && waiting_.empty() && running_->load() == 0 &&
      now - last_activity_ > options_.idle_timeout) {
    GoAway();
  }
}

void Session::Abort() {
  waiting_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    std::shared_ptr<EventStreamOnH2> events;
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
      events = std::move(s->events);
      s->cv.notify_all();
    }
    if (s->request.context) s->request.context->Cancel();
    if (events) events->End(EventStream::EndReason::kClientGone);
  }
}

}  // namespace kd::http::h2
