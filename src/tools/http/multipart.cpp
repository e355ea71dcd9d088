#include "tools/http/multipart.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "tools/strings/strings.h"

namespace kd::http {

namespace {

// The window the body is read through. It must hold a delimiter with its longest padding and line
// end, which is far smaller.
constexpr size_t kBufferSize = 64 << 10;
// Spaces and tabs allowed between a delimiter and its line end; a longer run makes it content, so
// deciding what a delimiter is never needs more than a few hundred bytes of look-ahead.
constexpr size_t kMaxPadding = 256;
constexpr size_t kMaxBoundary = 70;

constexpr char kUnexpectedEof[] = "multipart: unexpected EOF";
constexpr char kTooLarge[] = "multipart: message too large";

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool IsControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view Trim(std::string_view text) {
  text = TrimLeft(text);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of an extended parameter: charset "'" [language] "'" percent-encoded bytes. UTF-8
// and ISO-8859-1 are understood (the latter converted to UTF-8); nothing for others or for a
// broken encoding.
std::optional<std::string> DecodeExtendedValue(std::string_view text) {
  size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view charset = text.substr(0, first);
  bool latin1 = strings::EqualFoldASCII(charset, "iso-8859-1");
  if (!latin1 && !strings::EqualFoldASCII(charset, "utf-8")) return std::nullopt;
  std::string_view encoded = text.substr(second + 1);
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(encoded[i]);
    if (encoded[i] == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      int hi = HexValue(encoded[i + 1]);
      int lo = HexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      byte = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (latin1 && byte >= 0x80) {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

// A header value with parameters: `type; name=value; name="quoted \"value\""`.
struct ParamValue {
  std::string_view type;
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  const std::string* Find(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Reads the quoted string at the start of text (which starts with '"') into value and returns
// what follows it, or nothing when it is not terminated. A backslash escapes '"' and '\'; before
// any other character it stays a backslash, as some clients send Windows paths unescaped.
std::optional<std::string_view> ConsumeQuoted(std::string_view text, std::string* value) {
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return text.substr(i + 1);
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      ++i;
      c = text[i];
    }
    value->push_back(c);
  }
  return std::nullopt;
}

// Splits a header value into its first item and its parameters. Extended parameters (name*)
// replace the plain one of the same name when they decode. Nothing when the syntax is broken or a
// parameter comes twice (two names for one thing would let two readers see different files).
std::optional<ParamValue> ParseParams(std::string_view text) {
  ParamValue out;
  size_t semicolon = text.find(';');
  out.type = Trim(text.substr(0, semicolon));
  if (semicolon == std::string_view::npos) return out;
  std::vector<std::pair<std::string, std::string>> extended;
  std::string_view rest = text.substr(semicolon);
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = TrimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";"
    size_t n = 0;
    while (n < rest.size() && IsTokenChar(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    std::string name = strings::ToLowerASCII(rest.substr(0, n));
    rest = TrimLeft(rest.substr(n));
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimLeft(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto after = ConsumeQuoted(rest, &value);
      if (!after) return std::nullopt;
      rest = *after;
    } else {
      n = 0;
      while (n < rest.size() && rest[n] != ';' && rest[n] != '"' && !IsSpace(rest[n])) ++n;
      if (n == 0) return std::nullopt;
      value.assign(rest.substr(0, n));
      rest = rest.substr(n);
    }
    auto& list = name.ends_with('*') ? extended : out.params;
    if (name.ends_with('*')) name.pop_back();
    for (const auto& [existing, unused] : list) {
      if (existing == name) return std::nullopt;
    }
    list.emplace_back(std::move(name), std::move(value));
  }
  for (auto& [name, raw] : extended) {
    auto decoded = DecodeExtendedValue(raw);
    if (!decoded) continue;
    auto it = std::find_if(out.params.begin(), out.params.end(),
                           [&](const auto& p) { return p.first == name; });
    if (it != out.params.end()) {
      it->second = std::move(*decoded);
    } else {
      out.params.emplace_back(std::move(name), std::move(*decoded));
    }
  }
  return out;
}

// The last path element of the client's file name, with no separator or control character left;
// "." and ".." become empty.
std::string CleanFileName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (!IsControl(c)) out.push_back(c);
  }
  if (out == "." || out == "..") out.clear();
  return out;
}

bool ValidBoundary(std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundary || boundary.back() == ' ') return false;
  // A boundary without line feeds also keeps the delimiter search linear: '\n' only ever starts
  // the delimiter, so a partial match never hides the start of the next one.
  return std::all_of(boundary.begin(), boundary.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::shared_ptr<const std::string> content)
      : content_(std::move(content)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (!content_) return size_t{0};
    size_t n = std::min(size, content_->size() - offset_);
    std::memcpy(buffer, content_->data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> content_;
  size_t offset_ = 0;
};

class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override { ::close(fd_); }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Result<size_t> Read(char* buffer, size_t size) override {
    while (true) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Failf("read {}: {}", path_, ErrnoText(errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Closes the descriptor it owns.
class UniqueFd {
 public:
  UniqueFd() = default;
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // Closes now and reports the failure, which can be a write the kernel deferred.
  Result<> Close() {
    if (fd_ < 0) return {};
    int result = ::close(fd_);
    fd_ = -1;
    if (result != 0) return Failf("multipart: close temp file: {}", ErrnoText(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("multipart: write temp file: {}", ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Reader>> FileHeader::Open() const {
  if (temp_path_.empty()) return std::unique_ptr<Reader>(std::make_unique<MemoryReader>(content_));
  int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) return Fail(ErrNotExist().Wrap("open " + temp_path_));
    return Failf("open {}: {}", temp_path_, ErrnoText(error));
  }
  return std::unique_ptr<Reader>(std::make_unique<FdReader>(fd, temp_path_));
}

std::shared_ptr<const FileHeader> FileHeader::FromContent(std::string filename,
                                                          std::string content_type,
                                                          std::string content) {
  auto file = std::make_shared<FileHeader>();
  file->filename = std::move(filename);
  file->header.Set("Content-Type", std::move(content_type));
  file->size = static_cast<int64_t>(content.size());
  file->content_ = std::make_shared<const std::string>(std::move(content));
  return file;
}

MultipartForm::~MultipartForm() { RemoveAll(); }

void MultipartForm::RemoveAll() {
  for (const std::string& path : temp_files_) ::unlink(path.c_str());
  temp_files_.clear();
}

// Reads one body through a fixed window. Content is handed to sinks in chunks as soon as it is
// known not to be the start of a delimiter.
class MultipartParser {
 public:
  MultipartParser(Reader& body, std::string_view boundary, const MultipartLimits& limits)
      : body_(body), limits_(limits), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
    delimiter_.append("\n--").append(boundary);
    // The body is read as if a line end came before it, so that a first delimiter at its very
    // start is found like every other one.
    std::memcpy(buffer_.get(), "\r\n", 2);
    end_ = 2;
    max_file_memory_ = std::max<int64_t>(limits.max_memory, 0);
    int64_t max_values = std::max<int64_t>(limits.max_value_bytes, 0);
    memory_budget_ = max_file_memory_ > std::numeric_limits<int64_t>::max() - max_values
                         ? std::numeric_limits<int64_t>::max()
                         : max_file_memory_ + max_values;
  }

  Result<std::unique_ptr<MultipartForm>> Parse() {
    auto form = std::make_unique<MultipartForm>();
    // On an early return the form goes, and with it every temporary file made so far.
    auto next = ReadContent([](std::string_view) -> Result<> { return {}; });  // the preamble
    int parts = 0;
    while (next && *next == Next::kEntry) {
      if (++parts > limits_.max_parts) return Fail("multipart: too many parts");
      next = ReadEntry(*form);
    }
    if (!next) return Fail(next.error());
    return form;
  }

 private:
  enum class Next { kEntry, kEnd };
  // What follows a match of the delimiter.
  enum class After { kEntry, kEnd, kContent, kNeedMore };

  std::string_view Buffered() const {
    return std::string_view(buffer_.get() + begin_, end_ - begin_);
  }

  // Reads more of the body into the window; false at its end.
  Result<bool> Fill() {
    if (eof_) return false;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (kBufferSize - end_ < kBufferSize / 4) {
      // Moving the kept tail only when the window runs out keeps tiny reads cheap.
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == kBufferSize) return Fail("multipart: read window full");  // cannot happen
    auto n = body_.Read(buffer_.get() + end_, kBufferSize - end_);
    if (!n) return Fail(n.error().Wrap("multipart"));
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    end_ += *n;
    return true;
  }

  // The offset of the first full delimiter match at or after from, or npos.
  size_t FindDelimiter(std::string_view data, size_t from) const {
    const size_t length = delimiter_.size();
    const char* start = data.data();
    const char* p = start + from;
    const char* end = start + data.size();
    while (end - p >= static_cast<ptrdiff_t>(length)) {
      const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p) - length + 1);
      if (found == nullptr) return std::string_view::npos;
      p = static_cast<const char*>(found);
      if (std::memcmp(p + 1, delimiter_.data() + 1, length - 1) == 0) return p - start;
      ++p;
    }
    return std::string_view::npos;
  }

  // Classifies the bytes after a delimiter match: "--" closes the body, optional padding and a
  // line end start a part, anything else makes the match content. consumed: the bytes to skip.
  static After Classify(std::string_view rest, size_t* consumed) {
    if (rest.starts_with("--")) {
      *consumed = 2;
      return After::kEnd;
    }
    if (rest.size() == 1 && rest.front() == '-') return After::kNeedMore;
    size_t i = 0;
    while (i < rest.size() && i <= kMaxPadding && IsSpace(rest[i])) ++i;
    if (i > kMaxPadding) return After::kContent;
    if (i == rest.size()) return After::kNeedMore;
    if (rest[i] == '\n') {
      *consumed = i + 1;
      return After::kEntry;
    }
    if (rest[i] != '\r') return After::kContent;
    if (i + 1 == rest.size()) return After::kNeedMore;
    if (rest[i + 1] != '\n') return After::kContent;
    *consumed = i + 2;
    return After::kEntry;
  }

  // Hands the content up to the next delimiter to sink (Result<>(std::string_view)), consumes the
  // delimiter and tells what comes after it.
  template <class Sink>
  Result<Next> ReadContent(Sink&& sink) {
    const size_t length = delimiter_.size();
    size_t from = 0;
    while (true) {
      std::string_view data = Buffered();
      size_t pos = FindDelimiter(data, from);
      if (pos != std::string_view::npos) {
        // The CR of the line end before the delimiter belongs to the delimiter.
        size_t content_end = pos > 0 && data[pos - 1] == '\r' ? pos - 1 : pos;
        size_t consumed = 0;
        After after = Classify(data.substr(pos + length), &consumed);
        if (after == After::kContent) {
          from = pos + 1;
          continue;
        }
        if (content_end > 0) {
          if (auto r = sink(data.substr(0, content_end)); !r) return Fail(r.error());
          begin_ += content_end;
        }
        if (after == After::kNeedMore) {
          auto more = Fill();
          if (!more) return Fail(more.error());
          if (!*more) return Fail(kUnexpectedEof);
          from = 0;
          continue;
        }
        begin_ += pos - content_end + length + consumed;
        return after == After::kEnd ? Next::kEnd : Next::kEntry;
      }
      // A delimiter may still start within the last bytes (with the CR before it): keep them.
      if (data.size() > length) {
        size_t safe = data.size() - length;
        if (auto r = sink(data.substr(0, safe)); !r) return Fail(r.error());
        begin_ += safe;
      }
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(kUnexpectedEof);
      from = 0;
    }
  }

  // Reads one line of a header block, without its line end, into line.
  Result<> ReadHeaderLine(std::string* line, size_t* block_bytes) {
    line->clear();
    while (true) {
      std::string_view data = Buffered();
      const void* found = std::memchr(data.data(), '\n', data.size());
      size_t take =
          found == nullptr ? data.size() : static_cast<const char*>(found) - data.data() + 1;
      if (*block_bytes + take > limits_.max_part_header_bytes) {
        return Fail("multipart: part header too large");
      }
      *block_bytes += take;
      line->append(data.data(), found == nullptr ? take : take - 1);
      begin_ += take;
      if (found != nullptr) break;
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(kUnexpectedEof);
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return {};
  }

  Result<Headers> ReadHeaderBlock() {
    Headers header;
    size_t block_bytes = 0;
    int fields = 0;
    std::string line;
    while (true) {
      if (auto r = ReadHeaderLine(&line, &block_bytes); !r) return Fail(r.error());
      if (line.empty()) return header;
      if (IsSpace(line.front())) return Fail("multipart: folded header line");
      size_t colon = line.find(':');
      std::string_view name = std::string_view(line).substr(0, colon);
      if (colon == std::string::npos || name.empty() ||
          !std::all_of(name.begin(), name.end(), IsTokenChar)) {
        return Fail("multipart: malformed header line");
      }
      if (++fields > limits_.max_part_header_fields) {
        return Fail("multipart: too many header fields in a part");
      }
      header.Add(CanonicalHeaderKey(name), Trim(std::string_view(line).substr(colon + 1)));
    }
  }

  // Counts bytes held in memory against the budget.
  Result<> Charge(int64_t bytes) {
    if (bytes > memory_budget_ - memory_) return Fail(kTooLarge);
    memory_ += bytes;
    return {};
  }

  Result<Next> ReadEntry(MultipartForm& form) {
    auto header = ReadHeaderBlock();
    if (!header) return Fail(header.error());
    std::string name;
    std::optional<std::string> raw_filename;
    if (std::string_view disposition = header->Get("Content-Disposition"); !disposition.empty()) {
      auto parsed = ParseParams(disposition);
      if (!parsed) return Fail("multipart: malformed Content-Disposition");
      if (strings::EqualFoldASCII(parsed->type, "form-data")) {
        if (const std::string* n = parsed->Find("name")) name = *n;
        if (const std::string* f = parsed->Find("filename")) raw_filename = *f;
      }
    }
    if (name.empty()) return ReadContent([](std::string_view) -> Result<> { return {}; });
    if (!raw_filename) return ReadValue(form, std::move(name));
    return ReadFile(form, std::move(name), *raw_filename, std::move(*header));
  }

  Result<Next> ReadValue(MultipartForm& form, std::string name) {
    if (auto r = Charge(static_cast<int64_t>(name.size())); !r) return Fail(r.error());
    std::string value;
    auto next = ReadContent([&](std::string_view chunk) -> Result<> {
      if (auto r = Charge(static_cast<int64_t>(chunk.size())); !r) return r;
      value.append(chunk);
      return {};
    });
    if (!next) return next;
    form.value[std::move(name)].push_back(std::move(value));
    return next;
  }

  Result<Next> ReadFile(MultipartForm& form, std::string name, std::string_view raw_filename,
                        Headers header) {
    auto file = std::make_shared<FileHeader>();
    file->filename = CleanFileName(raw_filename);
    file->header = std::move(header);
    // The name and header are kept with the file: charged first, so that the content goes to disk
    // rather than past the budget.
    int64_t kept = static_cast<int64_t>(name.size());
    for (const auto& field : file->header.Fields()) {
      kept += static_cast<int64_t>(field.name.size() + field.value.size());
    }
    if (auto r = Charge(kept); !r) return Fail(r.error());
    std::string memory;
    UniqueFd fd;
    auto next = ReadContent([&](std::string_view chunk) -> Result<> {
      file->size += static_cast<int64_t>(chunk.size());
      if (fd.get() < 0) {
        int64_t held = static_cast<int64_t>(memory.size() + chunk.size());
        if (held <= max_file_memory_ - file_memory_ && held <= memory_budget_ - memory_) {
          memory.append(chunk);
          return {};
        }
        auto path = CreateTempFile(form, &fd);
        if (!path) return Fail(path.error());
        file->temp_path_ = std::move(*path);
        if (auto r = WriteAll(fd.get(), memory); !r) return r;
        std::string().swap(memory);
      }
      return WriteAll(fd.get(), chunk);
    });
    if (!next) return next;
    if (auto r = fd.Close(); !r) return Fail(r.error());
    if (raw_filename.empty() && file->size == 0) {  // a file input left blank
      memory_ -= kept;
      return next;
    }
    if (file->in_memory()) {
      memory_ += static_cast<int64_t>(memory.size());
      file_memory_ += static_cast<int64_t>(memory.size());
      file->content_ = std::make_shared<const std::string>(std::move(memory));
    }
    form.file[std::move(name)].push_back(std::move(file));
    return next;
  }

  // Creates a temporary file (mode 0600) that the form will remove, and returns its path.
  Result<std::string> CreateTempFile(MultipartForm& form, UniqueFd* fd) {
    std::string dir = limits_.temp_dir;
    if (dir.empty()) {
      std::error_code error;
      dir = std::filesystem::temp_directory_path(error).string();
      if (error) return Failf("multipart: temp dir: {}", error.message());
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string path = dir + "/multipart-XXXXXX";
    int created = ::mkostemp(path.data(), O_CLOEXEC);
    if (created < 0) return Failf("multipart: create temp file in {}: {}", dir, ErrnoText(errno));
    fd->Reset(created);
    form.temp_files_.push_back(path);
    return path;
  }

  Reader& body_;
  const MultipartLimits& limits_;
  std::string delimiter_;  // "\n--boundary"; the CR before it is optional
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;  // the unread bytes of the window are [begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  int64_t max_file_memory_ = 0;  // max_memory, at least 0
  int64_t memory_budget_ = 0;    // max_memory + max_value_bytes
  int64_t memory_ = 0;           // bytes held in memory: values, names, headers, file contents
  int64_t file_memory_ = 0;      // file contents held in memory
};

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
  if (!strings::EqualFoldASCII(type, "multipart/form-data")) {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  auto parsed = ParseParams(content_type);
  if (!parsed) return Fail("multipart: malformed Content-Type");
  const std::string* boundary = parsed->Find("boundary");
  if (boundary == nullptr) return Fail("no multipart boundary param in Content-Type");
  if (!ValidBoundary(*boundary)) return Fail("multipart: invalid boundary");
  return *boundary;
}

Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(Reader& body,
                                                          std::string_view content_type,
                                                          const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(content_type);
  if (!boundary) return Fail(boundary.error());
  return MultipartParser(body, *boundary, limits).Parse();
}

}  // namespace kd::http
