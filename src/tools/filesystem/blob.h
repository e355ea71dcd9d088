// The bucket: a key-value object store addressed by slash-separated keys, and the driver seam
// under it. A Driver (the local directory here, an S3-compatible store later) does the storage
// work; Bucket wraps every driver call with what all drivers share: key validation (UTF-8), the
// closed state, metadata rules, content type detection for writers, the expected-MD5 check, lazy
// seeking readers, paging, and error wrapping ("[key: k] cause", normalised by the driver so that
// Is(ErrNotFound()) holds for every missing object).
//
// Thread safety: a Bucket may be used from several threads at once; its reader-writer lock only
// guards the closed flag (operations hold it shared, Close exclusive). Readers, writers and list
// iterators belong to one thread each.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/filesystem/md5.h"
#include "tools/http/fs.h"

namespace kd::filesystem {

using Clock = std::chrono::system_clock;

// "resource not found": a missing object, whatever the driver.
const Error& ErrNotFound();
// "bucket or blob is closed"
const Error& ErrClosed();

struct Attributes {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::map<std::string, std::string> metadata;  // keys lower-cased
  Clock::time_point create_time;                // the epoch when the driver does not know it
  Clock::time_point mod_time;
  int64_t size = 0;
  std::string md5;  // the raw 16 bytes, or empty when unknown
  std::string etag;
};

// The JSON form: cacheControl, contentDisposition, contentEncoding, contentLanguage, contentType,
// metadata, createTime, modTime, size, md5 (Base64), etag.
boost::json::object AttributesJSON(const Attributes& attributes);

// What an open reader knows of its object.
struct ReaderAttributes {
  std::string content_type;
  Clock::time_point mod_time;
  int64_t size = 0;  // of the whole object
  std::string etag;  // empty when the driver has none
};

struct ListObject {
  std::string key;
  Clock::time_point mod_time;
  int64_t size = 0;
  std::string md5;  // raw bytes, or empty
  bool is_dir = false;
};

struct ListOptions {
  std::string prefix;
  // With a delimiter, keys that hold it after the prefix collapse into one directory entry per
  // common prefix (the prefix up to and with the delimiter).
  std::string delimiter;
};

struct ListPageOptions {
  std::string prefix;
  std::string delimiter;
  int page_size = 0;       // 0: the driver's default (1000)
  std::string page_token;  // empty: the first page
};

struct ListPageResult {
  std::vector<ListObject> objects;
  std::string next_page_token;  // empty after the last page
};

struct WriterOptions {
  size_t buffer_size = 0;   // drivers that upload in parts: the part size (0: their default)
  int max_concurrency = 0;  // drivers that upload in parts: parts in flight (0: their default)
  std::string cache_control{};
  std::string content_disposition{};
  std::string content_encoding{};
  std::string content_language{};
  // Empty: detected from the first bytes written, unless detection is disabled.
  std::string content_type{};
  bool disable_content_type_detection = false;
  // The raw MD5 digest the written bytes must have; a mismatch discards the write.
  std::string content_md5{};
  std::map<std::string, std::string> metadata{};
};

// ---- The driver contract

class DriverReader {
 public:
  virtual ~DriverReader() = default;
  // Up to size bytes of the range; 0 at its end.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual Result<> Close() = 0;
  virtual const ReaderAttributes& Attributes() const = 0;
};

class DriverWriter {
 public:
  virtual ~DriverWriter() = default;
  virtual Result<> Write(std::string_view data) = 0;
  // Commits the object; when the writer's context is done, discards it and returns the context's
  // error instead. A writer destroyed without Close leaves nothing behind.
  virtual Result<> Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // The driver's errors for missing objects joined with ErrNotFound(); others as they are.
  virtual Error NormalizeError(const Error& error) const = 0;
  virtual Result<filesystem::Attributes> Attributes(const ContextPtr& ctx,
                                                    std::string_view key) = 0;
  virtual Result<ListPageResult> ListPaged(const ContextPtr& ctx,
                                           const ListPageOptions& options) = 0;
  // length < 0: to the end of the object.
  virtual Result<std::unique_ptr<DriverReader>> NewRangeReader(const ContextPtr& ctx,
                                                               std::string_view key, int64_t offset,
                                                               int64_t length) = 0;
  // content_type is already decided (detected or re-formatted) by the bucket.
  virtual Result<std::unique_ptr<DriverWriter>> NewTypedWriter(const ContextPtr& ctx,
                                                               std::string_view key,
                                                               std::string_view content_type,
                                                               const WriterOptions& options) = 0;
  virtual Result<> Copy(const ContextPtr& ctx, std::string_view dst_key,
                        std::string_view src_key) = 0;
  virtual Result<> Delete(const ContextPtr& ctx, std::string_view key) = 0;
  virtual Result<> Close() = 0;
};

// ---- The bucket layer

// A reader of an object or of a range of it. Seeking is lazy: it only moves the position, and the
// next read opens the range again there. As an http::File it can be served with ServeContent.
class Reader final : public http::File {
 public:
  Reader(std::shared_ptr<Driver> driver, ContextPtr ctx, std::string key, int64_t offset,
         int64_t length, std::unique_ptr<DriverReader> reader);
  ~Reader() override;

  Result<size_t> Read(char* buffer, size_t size) override;
  // Relative to the range. Before its start fails with "Seek resulted in invalid offset %d,
  // using 0" (the position becomes 0); past its end clamps to the end, with a warning on the
  // standard log.
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<http::FileInfo> Stat() override;
  Result<> Close();

  const std::string& ContentType() const { return attributes_.content_type; }
  Clock::time_point ModTime() const { return attributes_.mod_time; }
  // The size of the whole object.
  int64_t Size() const { return attributes_.size; }
  const std::string& ETag() const { return attributes_.etag; }
  // Streams the rest of the range into sink; returns how many bytes it took.
  Result<int64_t> WriteTo(const std::function<Result<>(std::string_view)>& sink);

 private:
  int64_t RangeSize() const;

  std::shared_ptr<Driver> driver_;
  ContextPtr ctx_;
  std::string key_;
  int64_t base_offset_;
  int64_t base_length_;  // < 0: to the end
  std::unique_ptr<DriverReader> reader_;
  ReaderAttributes attributes_;
  int64_t position_ = 0;         // relative to the range
  int64_t reader_position_ = 0;  // where reader_ is, relative to the range
  bool closed_ = false;
};

// A writer of one object: nothing is stored until Close succeeds. A writer destroyed without
// Close discards what was written.
class Writer {
 public:
  Writer(std::shared_ptr<Driver> driver, ContextPtr ctx, std::string key, WriterOptions options);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<> Write(std::string_view data);
  Result<> Close();

 private:
  friend class Bucket;

  // Opens the driver's writer; until then the first bytes are kept for detection.
  Result<> Open(std::string_view content_type);

  std::shared_ptr<Driver> driver_;
  ContextPtr ctx_;  // canceled to discard the write
  std::string key_;
  WriterOptions options_;
  std::unique_ptr<DriverWriter> writer_;
  std::string sniff_buffer_;  // the first bytes, while the content type is not known
  std::optional<MD5Hasher> md5_;
  bool closed_ = false;
};

class Bucket;

// Iterates over every object of a listing, a page at a time.
class ListIterator {
 public:
  ListIterator(Bucket& bucket, ContextPtr ctx, ListOptions options, int page_size = 0);

  // The next object, or nothing after the last one.
  Result<std::optional<ListObject>> Next();

 private:
  Bucket& bucket_;
  ContextPtr ctx_;
  ListOptions options_;
  int page_size_;
  std::vector<ListObject> page_;
  size_t index_ = 0;
  std::string token_;
  bool started_ = false;
};

// The token that asks ListPage for the first page.
inline constexpr std::string_view kFirstPageToken = "first page";

class Bucket {
 public:
  explicit Bucket(std::unique_ptr<Driver> driver);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  Result<filesystem::Attributes> Attributes(const ContextPtr& ctx, std::string_view key);
  Result<std::unique_ptr<Reader>> NewReader(const ContextPtr& ctx, std::string_view key);
  // length < 0: to the end. A negative offset fails with "NewRangeReader offset must be
  // non-negative (%d)".
  Result<std::unique_ptr<Reader>> NewRangeReader(const ContextPtr& ctx, std::string_view key,
                                                 int64_t offset, int64_t length);
  Result<std::unique_ptr<Writer>> NewWriter(const ContextPtr& ctx, std::string_view key,
                                            WriterOptions options);
  Result<> Copy(const ContextPtr& ctx, std::string_view dst_key, std::string_view src_key);
  Result<> Delete(const ContextPtr& ctx, std::string_view key);
  ListIterator List(const ContextPtr& ctx, ListOptions options);
  // Up to page_size objects from the page token on (kFirstPageToken: from the start), gathered
  // from as many driver pages as it takes; the next token is empty after the last object.
  Result<ListPageResult> ListPage(const ContextPtr& ctx, std::string_view page_token, int page_size,
                                  const ListOptions& options);
  // A second Close fails with ErrClosed().
  Result<> Close();

 private:
  friend class ListIterator;

  // One driver page under the shared lock.
  Result<ListPageResult> DriverPage(const ContextPtr& ctx, const ListPageOptions& options);
  Error WrapError(const Error& error, std::string_view key) const;

  std::shared_ptr<Driver> driver_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// Whether the text is valid UTF-8.
bool ValidUTF8(std::string_view text);

}  // namespace kd::filesystem
