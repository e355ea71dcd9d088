/*
 * Maps the storage driver interface onto an S3 client, escaping keys on the way out and unescaping
 * them in listings. Reads hand the response body straight through, while writes turn the caller's
 * push into the pull the uploader expects: the writer's thread offers bytes to a pipe and an
 * upload thread takes them through a payload. The pipe also carries failure both ways, so a failed
 * upload wakes a blocked writer and an abandoned writer fails the upload. A writer's object is
 * complete only once Close has joined that thread and returned success.
 */
#include "tools/filesystem/s3.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/filesystem/local.h"
#include "tools/s3/uploader.h"
#include "tools/security/base64.h"
#include "tools/strings/strings.h"

namespace kd::filesystem {
namespace {

// The 16 bytes of an entity tag that is a quoted hex MD5 (a single-part upload's), else "".
std::string MD5FromETag(std::string_view etag) {
  // 34 characters are 32 hex digits and two quotes; a tag of another length yields no MD5.
  if (etag.size() != 34 || etag.front() != '"' || etag.back() != '"') return "";
  std::string out;
  for (size_t i = 1; i + 1 < etag.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(etag.data() + i, etag.data() + i + 2, value, 16);
    // Both digits must be consumed: for "a-" from_chars succeeds after one digit, and only the end
    // check rejects the pair.
    if (ec != std::errc() || end != etag.data() + i + 2) return "";
    out += static_cast<char>(value);
  }
  return out;
}

// Metadata keys are query-escaped, then "@", ":" and "=" hex-escaped; values query-escaped.
std::string EscapeMetadataKey(std::string_view key) {
  std::string out;
  for (const char c : strings::QueryEscape(key)) {
    if (c == '@' || c == ':' || c == '=') {
      // For example ":" becomes "__0x3a__", the form UnescapeKey turns back when Attributes reads
      // the metadata.
      out += fmt::format("__0x{:x}__", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// A synchronous in-memory pipe: Write hands its bytes to Read and returns once they are all
// taken. Either side may close it with an error, which every later call of the other side
// returns.
class Pipe {
 public:
  Result<> Write(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      if (error_) return Fail(*error_);
      if (write_closed_) return Fail("write on a closed pipe");
      // Only a view is stored, not a copy. That holds because Write does not return before Read
      // has drained it or CloseWithError has cleared it, so the caller's buffer outlives its use
      // here.
      pending_ = data;
      cv_.notify_all();
      // Emptiness alone does not mean success, since CloseWithError empties pending_ too; hence
      // the error check that follows.
      cv_.wait(lock, [&] { return pending_.empty() || error_; });
      if (error_) return Fail(*error_);
      data = {};
    }
    return {};
  }

  Result<size_t> Read(char* buffer, size_t size) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || error_; });
    // An error wins over an orderly end, so a discarded write cannot look like a complete, shorter
    // one.
    if (error_) return Fail(*error_);
    if (pending_.empty()) return size_t{0};  // closed by the writer: the end
    const size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    // A small buffer takes part of the view and the writer stays blocked: with 10 bytes pending
    // and a size of 4, the reads return 4, 4 and 2, and only the last one wakes Write.
    pending_.remove_prefix(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }

  void CloseWrite() {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    cv_.notify_all();
  }

  void CloseWithError(Error error) {
    std::lock_guard lock(mu_);
    // The first error is kept, so a later close cannot hide the original cause.
    if (!error_) error_ = std::move(error);
    pending_ = {};
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;    // the bytes of the Write that waits; guarded by mu_
  bool write_closed_ = false;   // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
};

class PipePayload final : public s3::Payload {
 public:
  explicit PipePayload(Pipe& pipe) : pipe_(pipe) {}
  Result<size_t> Read(char* buffer, size_t size) override { return pipe_.Read(buffer, size); }

 private:
  Pipe& pipe_;
};

// Streams the written bytes into an upload that runs on a thread of its own from the first
// write on; Close ends the stream and waits for the upload.
class S3Writer final : public DriverWriter {
 public:
  S3Writer(std::shared_ptr<const s3::Client> client, ContextPtr ctx, std::string key,
           std::string_view content_type, const WriterOptions& options)
      : client_(std::move(client)), ctx_(std::move(ctx)), payload_(pipe_) {
    // The uploader gets raw pointers into this object: client_ keeps the client alive, and
    // payload_ must stay at its address while the upload runs.
    uploader_.s3 = client_.get();
    uploader_.payload = &payload_;
    uploader_.key = std::move(key);
    // Zero or negative options leave the uploader's own defaults in place.
    if (options.buffer_size > 0) uploader_.min_part_size = options.buffer_size;
    if (options.max_concurrency > 0) uploader_.max_concurrency = options.max_concurrency;
    for (const auto& [name, value] : options.metadata) {
      uploader_.metadata[EscapeMetadataKey(name)] = strings::QueryEscape(value);
    }
    s3::HeaderList headers = {{"Content-Type", std::string(content_type)}};
    const auto add = [&headers](const char* name, const std::string& value) {
      if (!value.empty()) headers.emplace_back(name, value);
    };
    add("Cache-Control", options.cache_control);
    add("Content-Disposition", options.content_disposition);
    add("Content-Encoding", options.content_encoding);
    add("Content-Language", options.content_language);
    if (!options.content_md5.empty()) {
      headers.emplace_back("Content-MD5", security::Base64Encode(options.content_md5));
    }
    // The list is captured by value because the modifier runs during the upload, long after the
    // constructor's local is gone.
    uploader_.modifiers = {
        [headers](s3::HeaderList& out) { out.insert(out.end(), headers.begin(), headers.end()); }};
  }

  ~S3Writer() override {
    // Not joinable means that no upload was started or that Close has already joined it. Otherwise
    // the thread must be joined here: it uses this object's members, and destroying a joinable
    // std::thread terminates the process.
    if (!upload_.joinable()) return;
    // Never closed: the upload fails on the pipe and leaves nothing behind.
    pipe_.CloseWithError(Error("the write was discarded"));
    upload_.join();
  }

  Result<> Write(std::string_view data) override {
    if (data.empty()) return {};
    Start();
    return pipe_.Write(data);
  }

  Result<> Close() override {
    // Starts the upload even when nothing was written, so that an empty object is still created;
    // its first read then meets the end of the stream.
    Start();
    pipe_.CloseWrite();
    // The join must come before result_ is read, as it is what makes the upload thread's write to
    // it visible here.
    upload_.join();
    // A cancelled context takes precedence over whatever the upload reported.
    if (auto alive = ctx_->Err(); !alive) return alive;
    return result_;
  }

 private:
  void Start() {
    // upload_ is tested without a lock, so Write and Close must not run concurrently on one
    // writer.
    if (upload_.joinable()) return;
    upload_ = std::thread([this] {
      result_ = uploader_.Upload(ctx_);
      // Writes waiting on a failed upload return its error.
      if (!result_) pipe_.CloseWithError(result_.error());
    });
  }

  std::shared_ptr<const s3::Client> client_;
  ContextPtr ctx_;
  // Declared before payload_, which binds a reference to it in the constructor.
  Pipe pipe_;
  PipePayload payload_;
  s3::Uploader uploader_;
  std::thread upload_;
  Result<> result_;  // written by the upload thread before it ends
};

// The body of a GET, read as it arrives.
class S3Reader final : public DriverReader {
 public:
  S3Reader(std::unique_ptr<http::IncomingStream> body, ReaderAttributes attributes, bool empty)
      : body_(std::move(body)), attributes_(std::move(attributes)), empty_(empty) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (empty_ || !body_) return size_t{0};
    return body_->Read(buffer, size);
  }
  Result<> Close() override {
    // Drops the stream at once; later reads return 0 as at the end, and the attributes stay
    // readable.
    body_.reset();
    return {};
  }
  const ReaderAttributes& Attributes() const override { return attributes_; }

 private:
  std::unique_ptr<http::IncomingStream> body_;
  ReaderAttributes attributes_;
  bool empty_;  // a zero-length range: the store sends a byte that is not read
};

class S3Driver final : public Driver {
 public:
  explicit S3Driver(s3::Config config)
      : client_(std::make_shared<const s3::Client>(std::move(config))) {}

  Error NormalizeError(const Error& error) const override {
    if (error.Is(ErrNotFound())) return error;
    if (const auto* response = s3::AsResponseError(error)) {
      if (response->status == 404 || response->code == "NotFound" ||
          response->code == "NoSuchKey" || response->code == "NoSuchBucket") {
        // Joining keeps the store's error next to ErrNotFound(), so callers can test for the
        // general case and still see the details. An error that already matches was returned above
        // and is not wrapped twice.
        return Error::Join({ErrNotFound(), error});
      }
    }
    return error;
  }

  Result<filesystem::Attributes> Attributes(const ContextPtr& ctx, std::string_view key) override {
    auto head = client_->HeadObject(ctx, EscapeStoreKey(key));
    if (!head) return Fail(head.error());
    filesystem::Attributes out;
    for (const auto& [name, value] : head->metadata) {
      // Reverses EscapeMetadataKey for names, while values were only query-escaped and need a
      // single step.
      out.metadata[UnescapeKey(strings::QueryUnescape(name))] = strings::QueryUnescape(value);
    }
    out.cache_control = head->cache_control;
    out.content_disposition = head->content_disposition;
    out.content_encoding = head->content_encoding;
    out.content_language = head->content_language;
    out.content_type = head->content_type;
    out.mod_time = head->last_modified;
    out.size = head->content_length;
    out.md5 = MD5FromETag(head->etag);
    out.etag = head->etag;
    return out;
  }

  Result<ListPageResult> ListPaged(const ContextPtr& ctx, const ListPageOptions& options) override {
    s3::ListParams params;
    params.max_keys = options.page_size > 0 ? options.page_size : 1000;
    params.continuation_token = options.page_token;
    params.prefix = EscapeStoreKey(options.prefix);
    params.delimiter = EscapeStoreKey(options.delimiter);
    auto listed = client_->ListObjects(ctx, params);
    if (!listed) return Fail(listed.error());
    ListPageResult page;
    for (const auto& item : listed->contents) {
      page.objects.push_back(ListObject{UnescapeKey(item.key), item.last_modified, item.size,
                                        MD5FromETag(item.etag), false});
    }
    for (const auto& prefix : listed->common_prefixes) {
      // A common prefix stands for a group of keys, so it has no time, size or MD5 of its own; the
      // last flag tells it from an object.
      page.objects.push_back(ListObject{UnescapeKey(prefix), {}, 0, {}, true});
    }
    // Objects and prefixes were appended as two runs, so a page holding both is sorted by
    // unescaped key to interleave them.
    if (!listed->contents.empty() && !listed->common_prefixes.empty()) {
      std::sort(page.objects.begin(), page.objects.end(),
                [](const ListObject& a, const ListObject& b) { return a.key < b.key; });
    }
    page.next_page_token = listed->next_continuation_token;
    return page;
  }

  Result<std::unique_ptr<DriverReader>> NewRangeReader(const ContextPtr& ctx, std::string_view key,
                                                       int64_t offset, int64_t length) override {
    std::string range;
    if (length < 0 && offset > 0) {
      range = fmt::format("bytes={}-", offset);
    } else if (length > 0) {
      // Both ends of an HTTP range are inclusive: offset 10 and length 5 give "bytes=10-14".
      range = fmt::format("bytes={}-{}", offset, offset + length - 1);
    } else if (length == 0) {
      // HTTP cannot express an empty range, so one byte is requested for the sake of the
      // attributes, and S3Reader is told to report no data.
      range = fmt::format("bytes={}-{}", offset, offset);
    }
    auto got = client_->GetObject(ctx, EscapeStoreKey(key), {[range](s3::HeaderList& headers) {
                                    headers.emplace_back("Range", range);
                                  }});
    if (!got) return Fail(got.error());
    ReaderAttributes attributes;
    attributes.content_type = got->head.content_type;
    attributes.mod_time = got->head.last_modified;
    attributes.etag = got->head.etag;
    attributes.size = got->head.content_length;
    const std::string_view content_range = got->head.content_range;
    // For a partial response content_length covers just the part, while the full size follows the
    // slash: "bytes 10-14/200" gives 200, not 5. If the total is not a plain number, such as "*",
    // content_length stays.
    if (const size_t slash = content_range.rfind('/'); slash != std::string_view::npos) {
      int64_t total = 0;
      const std::string_view text = content_range.substr(slash + 1);
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
      if (ec == std::errc() && end == text.data() + text.size()) attributes.size = total;
    }
    return std::unique_ptr<DriverReader>(
        std::make_unique<S3Reader>(std::move(got->body), std::move(attributes), length == 0));
  }

  Result<std::unique_ptr<DriverWriter>> NewTypedWriter(const ContextPtr& ctx, std::string_view key,
                                                       std::string_view content_type,
                                                       const WriterOptions& options) override {
    return std::unique_ptr<DriverWriter>(
        std::make_unique<S3Writer>(client_, ctx, EscapeStoreKey(key), content_type, options));
  }

  Result<> Copy(const ContextPtr& ctx, std::string_view dst_key,
                std::string_view src_key) override {
    // The client takes the source first, the reverse of this method's parameter order.
    auto copied = client_->CopyObject(ctx, EscapeStoreKey(src_key), EscapeStoreKey(dst_key));
    if (!copied) return Fail(copied.error());
    return {};
  }

  Result<> Delete(const ContextPtr& ctx, std::string_view key) override {
    return client_->DeleteObject(ctx, EscapeStoreKey(key));
  }

  Result<> Close() override { return {}; }

 private:
  // Shared with each S3Writer, so a writer may outlive the driver that made it.
  std::shared_ptr<const s3::Client> client_;
};

}  // namespace

Result<std::unique_ptr<Driver>> NewS3Driver(s3::Config config) {
  return std::unique_ptr<Driver>(std::make_unique<S3Driver>(std::move(config)));
}

}  // namespace kd::filesystem
