/*
 * Gives blob storage one interface over interchangeable drivers. Bucket validates keys and
 * options, calls the driver and wraps its errors with the key; it hands out Readers, Writers and
 * ListIterators. Readers and Writers share ownership of the driver, while a ListIterator refers
 * back to its Bucket. Bucket operations hold mu_ shared during driver calls, so Bucket::Close,
 * which takes it exclusively, waits for them. A Writer must be closed explicitly to finish a blob:
 * destroying it unclosed cancels the write.
 */
#include "tools/filesystem/blob.h"

#include <fmt/core.h>

#include <algorithm>
#include <boost/json/value_from.hpp>
#include <cstdio>
#include <mutex>
#include <utility>

#include "tools/http/mime.h"
#include "tools/security/base64.h"
#include "tools/strings/strings.h"
#include "tools/types/datetime.h"
#include "tools/types/quote.h"

namespace kd::filesystem {

namespace {

// ---- Media types

bool IsTokenChar(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
  // control characters instead of being compared by value.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A parameter value: a token, or a quoted string whose escapes are undone.
std::optional<std::string> TakeParameterValue(std::string_view& text) {
  // On success text is advanced past the value, closing quote included, so the caller goes on at
  // the next ";". On failure it is left untouched.
  if (text.empty()) return std::nullopt;
  if (text.front() != '"') {
    size_t end = 0;
    while (end < text.size() && IsTokenChar(text[end])) ++end;
    if (end == 0) return std::nullopt;
    std::string value(text.substr(0, end));
    text.remove_prefix(end);
    return value;
  }
  std::string value;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // A backslash makes the next character literal, so a quote after it does not end the value:
    // "a\"b" yields a"b.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  // The closing quote never came.
  return std::nullopt;
}

// Parses "type/subtype; name=value" and writes it again in its canonical form: type and
// parameter names lower-cased, parameters sorted by name, values quoted where they must be.
Result<std::string> ReformatMediaType(std::string_view text) {
  // For example, Text/HTML; Charset=UTF-8 becomes text/html; charset=UTF-8: the value keeps its
  // case.
  const size_t semicolon = text.find(';');
  const std::string media = strings::ToLowerASCII(TrimSpace(text.substr(0, semicolon)));
  if (media.empty()) return Fail("mime: no media type");
  const size_t slash = media.find('/');
  // A type without a slash is accepted: substr(0, npos) then checks the whole text as one token.
  if (!IsToken(media.substr(0, slash)) ||
      (slash != std::string::npos && !IsToken(std::string_view(media).substr(slash + 1)))) {
    return Fail("mime: expected token after slash");
  }
  std::map<std::string, std::string> parameters;
  std::string_view rest = semicolon == std::string_view::npos ? "" : text.substr(semicolon);
  while (true) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Fail("mime: invalid media parameter");
    rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t name_end = 0;
    while (name_end < rest.size() && IsTokenChar(rest[name_end])) ++name_end;
    const std::string name = strings::ToLowerASCII(rest.substr(0, name_end));
    rest.remove_prefix(name_end);
    rest = TrimSpace(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Fail("mime: invalid media parameter");
    }
    rest = TrimSpace(rest.substr(1));
    std::optional<std::string> value = TakeParameterValue(rest);
    if (!value) return Fail("mime: invalid media parameter");
    // Names are already lower-cased, so "A=1; a=2" counts as a duplicate too.
    if (!parameters.emplace(name, std::move(*value)).second) {
      return Fail("mime: duplicate parameter name");
    }
  }
  std::string out = media;
  for (const auto& [name, value] : parameters) {
    out += "; ";
    out += name;
    out += '=';
    // An empty value is no token either, so it is written back as a pair of quotes.
    if (IsToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---- Metadata

Result<std::map<std::string, std::string>> LowerMetadata(
    const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : metadata) {
    if (key.empty()) return Fail("WriterOptions.Metadata keys may not be empty strings");
    if (!ValidUTF8(key)) {
      return Failf("WriterOptions.Metadata keys must be valid UTF-8 strings: {}",
                   types::QuoteGo(key));
    }
    if (!ValidUTF8(value)) {
      return Failf("WriterOptions.Metadata values must be valid UTF-8 strings: {}",
                   types::QuoteGo(value));
    }
    // Keys are compared after lower-casing: "Author" and "author" together are refused rather than
    // one silently replacing the other.
    std::string lower = strings::ToLowerASCII(key);
    if (out.contains(lower)) {
      return Failf("WriterOptions.Metadata has a duplicate case-insensitive metadata key: {}",
                   types::QuoteGo(lower));
    }
    out.emplace(std::move(lower), value);
  }
  return out;
}

// "[key: k] cause", the cause normalised by the driver.
Error WrapDriverError(const Driver& driver, const Error& error, std::string_view key) {
  const Error normalized = driver.NormalizeError(error);
  // Wrapped keeps the normalized error as the cause, so callers can still test it with Is()
  // against sentinels such as ErrNotFound.
  return Error::Wrapped(fmt::format("[key: {}] {}", key, normalized.Message()), normalized);
}

Result<> CheckKey(std::string_view operation, std::string_view key) {
  if (ValidUTF8(key)) return {};
  return Failf("{} must be a valid UTF-8 string: {}", operation, types::QuoteGo(key));
}

}  // namespace

const Error& ErrNotFound() {
  // Built once and returned by reference, because Is() matches the identity of this sentinel and
  // not its text.
  static const Error error = Error::Sentinel("resource not found");
  return error;
}

const Error& ErrClosed() {
  static const Error error = Error::Sentinel("bucket or blob is closed");
  return error;
}

bool ValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes need no decoding; other sequences advance by the length DecodeRune reports.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    if (strings::DecodeRune(text.substr(i), &length) == strings::kInvalidRune) return false;
    i += length;
  }
  return true;
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// output. The digest is raw bytes and has to be encoded as text.
boost::json::object AttributesJSON(const Attributes& a) {
  boost::json::object out;
  out["cacheControl"] = a.cache_control;
  out["contentDisposition"] = a.content_disposition;
  out["contentEncoding"] = a.content_encoding;
  out["contentLanguage"] = a.content_language;
  out["contentType"] = a.content_type;
  out["metadata"] = boost::json::value_from(a.metadata);
  out["createTime"] = types::DateTime(a.create_time).String();
  out["modTime"] = types::DateTime(a.mod_time).String();
  out["size"] = a.size;
  out["md5"] = security::Base64Encode(a.md5);
  out["etag"] = a.etag;
  return out;
}

// ---- Reader

Reader::Reader(std::shared_ptr<Driver> driver, ContextPtr ctx, std::string key, int64_t offset,
               int64_t length, std::unique_ptr<DriverReader> reader)
    : driver_(std::move(driver)),
      ctx_(std::move(ctx)),
      key_(std::move(key)),
      base_offset_(offset),
      base_length_(length),
      reader_(std::move(reader)),
      attributes_(reader_->Attributes()) {}

Reader::~Reader() { (void)Close(); }

// The number of bytes this reader's range really covers; a negative base_length_ means up to the
// end. In a blob of 100 bytes, offset 90 with length 50 gives 10, and offset 120 gives 0. The size
// is the one recorded at construction, so reopening does not refresh it.
int64_t Reader::RangeSize() const {
  const int64_t rest = std::max<int64_t>(attributes_.size - base_offset_, 0);
  return base_length_ < 0 ? rest : std::min(base_length_, rest);
}

Result<size_t> Reader::Read(char* buffer, size_t size) {
  if (closed_) return Fail(ErrClosed());
  // Seek moves only position_; the driver's reader is replaced here, on the next read. With a
  // range at offset 100 of length 50, seeking to 20 reopens at 120 with length 30. If reopening
  // fails, reader_ stays null and the next Read tries again.
  if (position_ != reader_position_ || !reader_) {
    if (reader_) (void)reader_->Close();
    reader_.reset();
    const int64_t length = base_length_ < 0 ? -1 : std::max<int64_t>(base_length_ - position_, 0);
    auto reopened = driver_->NewRangeReader(ctx_, key_, base_offset_ + position_, length);
    if (!reopened) return Fail(WrapDriverError(*driver_, reopened.error(), key_));
    reader_ = std::move(*reopened);
    reader_position_ = position_;
  }
  auto n = reader_->Read(buffer, size);
  if (!n) return Fail(n.error());
  position_ += static_cast<int64_t>(*n);
  reader_position_ = position_;
  return n;
}

// Positions are relative to the start of the range, not of the blob: in a range of 50 bytes,
// SEEK_END with -10 gives 40. A negative target is an error and also rewinds to 0, while one past
// the end is logged and clamped to the range size.
Result<int64_t> Reader::Seek(int64_t offset, int whence) {
  if (closed_) return Fail(ErrClosed());
  int64_t target = offset;
  if (whence == SEEK_CUR) target = position_ + offset;
  if (whence == SEEK_END) target = RangeSize() + offset;
  if (target < 0) {
    position_ = 0;
    return Failf("Seek resulted in invalid offset {}, using 0", target);
  }
  if (target > RangeSize()) {
    std::fprintf(stderr, "Seek: offset %lld is past the end of %s, using %lld\n",
                 static_cast<long long>(target), key_.c_str(), static_cast<long long>(RangeSize()));
    target = RangeSize();
  }
  position_ = target;
  return position_;
}

Result<http::FileInfo> Reader::Stat() {
  http::FileInfo info;
  const size_t slash = key_.rfind('/');
  info.name = slash == std::string::npos ? key_ : key_.substr(slash + 1);
  // The size of the range, which may be less than that of the blob.
  info.size = RangeSize();
  info.mod_time = attributes_.mod_time;
  return info;
}

Result<> Reader::Close() {
  // Closing twice succeeds, so the destructor can call Close after an explicit one.
  if (closed_) return {};
  closed_ = true;
  if (!reader_) return {};
  auto closed = reader_->Close();
  reader_.reset();
  return closed;
}

Result<int64_t> Reader::WriteTo(const std::function<Result<>(std::string_view)>& sink) {
  char buffer[64 * 1024];
  int64_t total = 0;
  while (true) {
    auto n = Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    // A read of zero bytes marks the end. The total counts only chunks the sink has accepted.
    if (*n == 0) return total;
    if (auto written = sink(std::string_view(buffer, *n)); !written) return Fail(written.error());
    total += static_cast<int64_t>(*n);
  }
}

// ---- Writer

Writer::Writer(std::shared_ptr<Driver> driver, ContextPtr ctx, std::string key,
               WriterOptions options)
    : driver_(std::move(driver)),
      ctx_(Context::WithCancel(std::move(ctx))),
      key_(std::move(key)),
      options_(std::move(options)) {
  // Hashing is paid for only when there is a digest to compare with in Close.
  if (!options_.content_md5.empty()) md5_.emplace();
}

// Abandons an unfinished write. Canceling comes before closing, so the driver's writer is closed
// under a canceled context and can tell this from a normal finish. ctx_ is a child context, so the
// caller's own is not canceled.
Writer::~Writer() {
  if (closed_ || !writer_) return;
  ctx_->Cancel();
  (void)writer_->Close();
}

Result<> Writer::Open(std::string_view content_type) {
  auto writer = driver_->NewTypedWriter(ctx_, key_, content_type, options_);
  if (!writer) return Fail(WrapDriverError(*driver_, writer.error(), key_));
  writer_ = std::move(*writer);
  return {};
}

Result<> Writer::Write(std::string_view data) {
  if (closed_) return Fail(ErrClosed());
  if (md5_) md5_->Update(data);
  // No writer yet means the content type is still to be detected. Data is held back until
  // kSniffLength bytes are there; then the type is detected, the driver's writer opened and the
  // whole buffer passed on.
  if (!writer_) {
    sniff_buffer_.append(data);
    if (sniff_buffer_.size() < http::kSniffLength) return {};
    if (auto opened = Open(http::DetectContentType(sniff_buffer_)); !opened) return opened;
    return writer_->Write(std::exchange(sniff_buffer_, {}));
  }
  return writer_->Write(data);
}

Result<> Writer::Close() {
  if (closed_) return Fail(ErrClosed());
  // Set before anything can fail. The destructor does nothing from here on, so the failure paths
  // below must cancel and close the driver's writer themselves.
  closed_ = true;
  if (!writer_) {
    // Less than kSniffLength was written, perhaps nothing; the type is detected from what there
    // is.
    if (auto opened = Open(http::DetectContentType(sniff_buffer_)); !opened) return opened;
    if (!sniff_buffer_.empty()) {
      if (auto written = writer_->Write(std::exchange(sniff_buffer_, {})); !written) {
        ctx_->Cancel();
        (void)writer_->Close();
        return written;
      }
    }
  }
  if (md5_) {
    auto digest = md5_->Digest();
    // The digest must be compared before the driver's writer is closed normally, while the write
    // can still be canceled.
    if (!digest || *digest != options_.content_md5) {
      ctx_->Cancel();
      (void)writer_->Close();
      if (!digest) return Fail(digest.error());
      return Failf(
          "the WriterOptions.ContentMD5 you specified ({}) did not match what was written ({})",
          UpperHex(options_.content_md5), UpperHex(*digest));
    }
  }
  if (auto closed = writer_->Close(); !closed) {
    return Fail(WrapDriverError(*driver_, closed.error(), key_));
  }
  return {};
}

// ---- Listing

ListIterator::ListIterator(Bucket& bucket, ContextPtr ctx, ListOptions options, int page_size)
    : bucket_(bucket), ctx_(std::move(ctx)), options_(std::move(options)), page_size_(page_size) {}

Result<std::optional<ListObject>> ListIterator::Next() {
  // A loop, since a driver may return an empty page along with a token for more. An empty token
  // means both "first page" and "no more pages"; started_ tells them apart. A failed fetch changes
  // no state, so Next can be called again.
  while (index_ >= page_.size()) {
    if (started_ && token_.empty()) return std::optional<ListObject>();
    ListPageOptions options{options_.prefix, options_.delimiter, page_size_, token_};
    auto page = bucket_.DriverPage(ctx_, options);
    if (!page) return Fail(page.error());
    started_ = true;
    page_ = std::move(page->objects);
    index_ = 0;
    token_ = std::move(page->next_page_token);
  }
  return std::optional<ListObject>(std::move(page_[index_++]));
}

// ---- Bucket

Bucket::Bucket(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

Bucket::~Bucket() { (void)Close(); }

Error Bucket::WrapError(const Error& error, std::string_view key) const {
  return WrapDriverError(*driver_, error, key);
}

Result<Attributes> Bucket::Attributes(const ContextPtr& ctx, std::string_view key) {
  if (auto valid = CheckKey("Attributes key", key); !valid) return Fail(valid.error());
  std::shared_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  auto attributes = driver_->Attributes(ctx, key);
  if (!attributes) return Fail(WrapError(attributes.error(), key));
  // Drivers may keep the keys as they were written.
  std::map<std::string, std::string> metadata;
  for (auto& [name, value] : attributes->metadata) {
    // emplace keeps the first entry when names differ only in case: of "Foo" and "foo", the value
    // of "Foo", which sorts first.
    metadata.emplace(strings::ToLowerASCII(name), std::move(value));
  }
  attributes->metadata = std::move(metadata);
  return attributes;
}

Result<std::unique_ptr<Reader>> Bucket::NewReader(const ContextPtr& ctx, std::string_view key) {
  // Length -1 stands for everything up to the end.
  return NewRangeReader(ctx, key, 0, -1);
}

Result<std::unique_ptr<Reader>> Bucket::NewRangeReader(const ContextPtr& ctx, std::string_view key,
                                                       int64_t offset, int64_t length) {
  if (auto valid = CheckKey("NewRangeReader key", key); !valid) return Fail(valid.error());
  if (offset < 0) return Failf("NewRangeReader offset must be non-negative ({})", offset);
  std::shared_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  auto reader = driver_->NewRangeReader(ctx, key, offset, length);
  if (!reader) return Fail(WrapError(reader.error(), key));
  return std::make_unique<Reader>(driver_, ctx, std::string(key), offset, length,
                                  std::move(*reader));
}

Result<std::unique_ptr<Writer>> Bucket::NewWriter(const ContextPtr& ctx, std::string_view key,
                                                  WriterOptions options) {
  if (auto valid = CheckKey("NewWriter key", key); !valid) return Fail(valid.error());
  auto metadata = LowerMetadata(options.metadata);
  if (!metadata) return Fail(metadata.error());
  options.metadata = std::move(*metadata);
  if (!options.content_type.empty()) {
    auto type = ReformatMediaType(options.content_type);
    if (!type) return Fail(type.error());
    options.content_type = std::move(*type);
  }
  std::shared_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  // With a type given or detection turned off, the driver's writer opens at once and its errors
  // surface here. Otherwise opening waits for data in Write or Close.
  const bool typed = !options.content_type.empty() || options.disable_content_type_detection;
  // Copied first, because the next line moves options away.
  const std::string content_type = options.content_type;
  auto writer = std::make_unique<Writer>(driver_, ctx, std::string(key), std::move(options));
  if (typed) {
    if (auto opened = writer->Open(content_type); !opened) return Fail(opened.error());
  }
  return writer;
}

Result<> Bucket::Copy(const ContextPtr& ctx, std::string_view dst_key, std::string_view src_key) {
  if (auto valid = CheckKey("Copy dstKey", dst_key); !valid) return valid;
  if (auto valid = CheckKey("Copy srcKey", src_key); !valid) return valid;
  std::shared_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  auto copied = driver_->Copy(ctx, dst_key, src_key);
  // Both keys go into the message, since either may be the cause.
  if (!copied) return Fail(WrapError(copied.error(), fmt::format("{} -> {}", src_key, dst_key)));
  return {};
}

Result<> Bucket::Delete(const ContextPtr& ctx, std::string_view key) {
  if (auto valid = CheckKey("Delete key", key); !valid) return valid;
  std::shared_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  auto deleted = driver_->Delete(ctx, key);
  if (!deleted) return Fail(WrapError(deleted.error(), key));
  return {};
}

ListIterator Bucket::List(const ContextPtr& ctx, ListOptions options) {
  // The iterator keeps a reference to this bucket, which must outlive it.
  return ListIterator(*this, ctx, std::move(options));
}

Result<ListPageResult> Bucket::DriverPage(const ContextPtr& ctx, const ListPageOptions& options) {
  // The lock covers one page only, so a Close between two pages makes the next one fail with
  // ErrClosed. Callers must not hold mu_ already, as a shared_mutex may not be locked twice by one
  // thread.
  std::shared_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  auto page = driver_->ListPaged(ctx, options);
  if (!page) return Fail(WrapError(page.error(), options.prefix));
  return page;
}

Result<ListPageResult> Bucket::ListPage(const ContextPtr& ctx, std::string_view page_token,
                                        int page_size, const ListOptions& options) {
  if (page_size <= 0) return Failf("ListPage page size must be positive ({})", page_size);
  std::string token(page_token == kFirstPageToken ? std::string_view() : page_token);
  ListPageResult result;
  // Drivers may return short pages, so the rest is asked for until the page is full or the listing
  // ends: after 4 of 10 objects the next request is for 6. An error discards what was gathered. An
  // empty next_page_token in the result means the end.
  while (static_cast<int>(result.objects.size()) < page_size) {
    ListPageOptions driver_options{options.prefix, options.delimiter,
                                   page_size - static_cast<int>(result.objects.size()), token};
    auto page = DriverPage(ctx, driver_options);
    if (!page) return Fail(page.error());
    for (ListObject& object : page->objects) result.objects.push_back(std::move(object));
    token = std::move(page->next_page_token);
    if (token.empty()) break;
  }
  result.next_page_token = std::move(token);
  return result;
}

Result<> Bucket::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrClosed());
  // Set before the driver is closed, so even when that fails the bucket stays closed and the
  // destructor does not close the driver again.
  closed_ = true;
  return driver_->Close();
}

}  // namespace kd::filesystem
