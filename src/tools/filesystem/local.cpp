/*
 * Stores each object as a plain file beneath a root folder, with its attributes and MD5 digest in
 * a JSON side file next to it. A key is validated, escaped and checked to stay under the root
 * before it becomes a path, and listing undoes the escaping to turn file names back into keys.
 * Content is written to a temporary file; closing the writer stores the side file and then renames
 * the temporary file into place, while a writer destroyed unclosed removes it. Size, time and ETag
 * come from the file itself. No index is kept, so each listing page walks the folders again.
 */
#include "tools/filesystem/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/filesystem/md5.h"
#include "tools/http/body.h"
#include "tools/security/base64.h"
#include "tools/strings/strings.h"
#include "tools/types/quote.h"

namespace kd::filesystem {

namespace {

namespace fs = std::filesystem;

// A reserved ending: RelativePath refuses keys that have it and Walk leaves out files that have
// it, so a side file cannot be addressed or listed as an object.
constexpr std::string_view kAttrsSuffix = ".attrs";
constexpr int kDefaultPageSize = 1000;
// How many temporary names CreateWriter tries before it gives up; the names come from the clock,
// so they change as time passes.
constexpr int kTempAttempts = 10000;
// Side files hold a handful of short texts; anything larger is not ours.
constexpr size_t kMaxSideFileBytes = 1 << 20;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// An error of a system call on a path; a missing file reads as not existing.
Error PathError(std::string_view operation, std::string_view path, int error) {
  std::string message = fmt::format("{} {}: {}", operation, path, ErrnoText(error));
  // ENOTDIR counts as missing too: it is what opening "a/b" gives when "a" is a file.
  if (error == ENOENT || error == ENOTDIR) return Error::Wrapped(std::move(message), ErrNotExist());
  return Error(std::move(message));
}

Clock::time_point FromTimespec(const struct timespec& time) {
  // Seconds and nanoseconds are added first and then cut to the clock's own tick, so the fraction
  // is kept as far as the clock can hold it.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

// ---- Side files

struct SideAttributes {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::map<std::string, std::string> metadata;
  std::string md5;  // raw
};

// These names are the format on the disk. ParseSideJSON looks for the same ones, so renaming a
// field here would make it read as empty from side files already written.
std::string SideJSON(const SideAttributes& side) {
  boost::json::object out;
  out["user.cache_control"] = side.cache_control;
  out["user.content_disposition"] = side.content_disposition;
  out["user.content_encoding"] = side.content_encoding;
  out["user.content_language"] = side.content_language;
  out["user.content_type"] = side.content_type;
  // No metadata is written as null.
  out["user.metadata"] =
      side.metadata.empty() ? boost::json::value() : boost::json::value_from(side.metadata);
  // The digest is raw bytes, which JSON text cannot carry as they are.
  out["md5"] = security::Base64Encode(side.md5);
  return boost::json::serialize(out) + "\n";
}

std::string TextField(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  // A field that is missing or not a string gives an empty text, so a side file with fewer fields
  // still parses.
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

Result<SideAttributes> ParseSideJSON(std::string_view text) {
  // With an error code given, malformed JSON is reported through it instead of being thrown.
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(text, error);
  // Only text that is not a JSON object fails. Below that level the parser is lenient: metadata
  // values that are not strings are dropped.
  if (error || !parsed.is_object()) return Fail("invalid attributes file");
  const boost::json::object& object = parsed.get_object();
  SideAttributes side;
  side.cache_control = TextField(object, "user.cache_control");
  side.content_disposition = TextField(object, "user.content_disposition");
  side.content_encoding = TextField(object, "user.content_encoding");
  side.content_language = TextField(object, "user.content_language");
  side.content_type = TextField(object, "user.content_type");
  if (const boost::json::value* metadata = object.if_contains("user.metadata");
      metadata && metadata->is_object()) {
    for (const auto& [key, value] : metadata->get_object()) {
      if (value.is_string()) side.metadata.emplace(key, value.get_string());
    }
  }
  // A digest that cannot be decoded is left empty and does not fail the other attributes.
  if (auto md5 = security::Base64Decode(TextField(object, "md5")); md5) side.md5 = *md5;
  return side;
}

// Writes the file whole or not at all: a temporary file beside it is renamed onto it. The
// temporary name ends in the side-file suffix, so listings never show it.
Result<> WriteFileAtomically(const std::string& path, std::string_view content) {
  // The temporary file lies in the same folder because a rename cannot cross file systems. The
  // clock's tick count sets the names apart, and O_EXCL turns a remaining clash into an error
  // instead of letting two writers share one file.
  const std::string temp =
      fmt::format("{}.{:x}.tmp{}", path, Clock::now().time_since_epoch().count(), kAttrsSuffix);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(PathError("open", temp, errno));
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from what is done. An interrupted
  // call wrote nothing, and the same range is tried again.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, since close and unlink may change errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(PathError("write", temp, error));
    }
    done += static_cast<size_t>(n);
  }
  // A close can report a write error that came late. The rename is then not run, and the file
  // already at the path stays as it was.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Fail(PathError("write", path, error));
  }
  return {};
}

// ---- Keys

Error InvalidKey(std::string_view key, std::string_view reason) {
  // Wrapping the sentinel lets callers test for ErrInvalidKey() whatever the reason in the text.
  return Error::Wrapped(fmt::format("invalid storage key {}: {}", types::QuoteGo(key), reason),
                        ErrInvalidKey());
}

Result<> ValidateKey(std::string_view key) {
  if (key.empty()) return Fail(InvalidKey(key, "empty"));
  if (key.front() == '/') return Fail(InvalidKey(key, "starts with \"/\""));
  // The system calls take C strings, so a NUL would cut the path short and "a", NUL, "b" would
  // reach the file "a".
  if (key.find('\0') != std::string_view::npos) return Fail(InvalidKey(key, "holds a NUL byte"));
  if (key.find('\\') != std::string_view::npos) return Fail(InvalidKey(key, "holds a backslash"));
  std::string_view rest = key;
  while (true) {
    const size_t slash = rest.find('/');
    // When no slash is left, this takes the rest of the key, so the last segment is tested too.
    // "a/../b" fails on its second segment, while "a..b" passes. Empty segments also pass and are
    // left to Escape.
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") {
      return Fail(InvalidKey(key, "has a \".\" or \"..\" segment"));
    }
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

// The escaping of EscapeKey; a prefix is escaped as the start of a longer key (its last "/" is
// not the key's last rune).
// An object store keeps "//" and a trailing "/" as they are (store_key).
std::string Escape(std::string_view key, bool whole_key, bool store_key = false) {
  std::string out;
  out.reserve(key.size());
  char32_t before_previous = 0;
  char32_t previous = 0;
  size_t i = 0;
  while (i < key.size()) {
    size_t length = 1;
    // ASCII bytes are taken as they are; for others the decoder sets length, so that the whole
    // character moves as one.
    const char32_t rune = static_cast<unsigned char>(key[i]) < 0x80
                              ? static_cast<char32_t>(key[i])
                              : strings::DecodeRune(key.substr(i), &length);
    const bool last = i + length == key.size();
    // Control characters below U+0020 are escaped wherever they stand: a tab becomes "__0x9__".
    bool escape = rune < 32;
    if (rune == '/') {
      // A file system merges "//" and ignores a trailing "/", so different keys would meet in one
      // file. "a//b" becomes "a/__0x2f__b" and, as a whole key, "a/" becomes "a__0x2f__". A slash
      // after two dots is escaped as well, so "x../y" becomes "x..__0x2f__y".
      escape = (!store_key && ((whole_key && last) || previous == '/')) ||
               (previous == '.' && before_previous == '.');
    }
    if (escape) {
      out += fmt::format("__0x{:x}__", static_cast<uint32_t>(rune));
    } else {
      // The key's own bytes are copied, not the decoded rune encoded again.
      out.append(key.substr(i, length));
    }
    // Both hold runes of the key and not of the output, so in "a///b" the second and the third
    // slash are each seen to follow a slash.
    before_previous = previous;
    previous = rune;
    i += length;
  }
  return out;
}

Result<fs::path> Canonical(const fs::path& path) {
  std::error_code error;
  // Follows links and needs every part of the path to exist. A missing folder therefore comes back
  // as not existing.
  fs::path real = fs::canonical(path, error);
  if (error) return Fail(PathError("realpath", path.native(), error.value()));
  return real;
}

// Compares text only, so callers normalise or resolve the path first. The root itself does not
// count as under it.
bool IsUnder(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path.front() == '/';
  // The slash after the root is tested so that "/data2/x" is not taken to lie under "/data": the
  // character at index 5 is "2".
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

// ---- Readers and writers

class LocalReader final : public DriverReader {
 public:
  // The file must already stand at the start of the range; only the number of bytes left is
  // tracked from here.
  LocalReader(std::unique_ptr<http::File> file, int64_t remaining, ReaderAttributes attributes)
      : file_(std::move(file)), remaining_(remaining), attributes_(std::move(attributes)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // Cuts the request to what the range has left. With 10 bytes left and a buffer of 4096, at
    // most 10 are read; once none are left, the next call returns 0, the end.
    if (remaining_ >= 0) size = static_cast<size_t>(std::min<int64_t>(remaining_, size));
    if (size == 0) return size_t{0};
    auto n = file_->Read(buffer, size);
    // Counts what was read and not what was asked for, since a read may return less.
    if (n && remaining_ >= 0) remaining_ -= static_cast<int64_t>(*n);
    return n;
  }
  Result<> Close() override {
    // Dropping the file is what releases it, so a second Close does nothing more.
    file_.reset();
    return {};
  }
  const ReaderAttributes& Attributes() const override { return attributes_; }

 private:
  std::unique_ptr<http::File> file_;
  int64_t remaining_;  // < 0: no limit
  ReaderAttributes attributes_;
};

// Owns the descriptor and the temporary file until Close, which may be called once. Two members
// tell the destructor what is left to do: fd_ is negative once the descriptor is closed, and
// closed_ is set once Close has taken over the temporary file.
class LocalWriter final : public DriverWriter {
 public:
  LocalWriter(ContextPtr ctx, int fd, std::string temp, std::string path, SideAttributes side)
      : ctx_(std::move(ctx)),
        fd_(fd),
        temp_(std::move(temp)),
        path_(std::move(path)),
        side_(std::move(side)) {}

  ~LocalWriter() override {
    if (fd_ >= 0) ::close(fd_);
    // Without a Close the upload is abandoned, and an object already stored under the key is
    // untouched.
    if (!closed_) ::unlink(temp_.c_str());
  }

  Result<> Write(std::string_view data) override {
    if (closed_) return Fail(ErrClosed());
    // Tested on each write, so a cancelled upload stops at its next chunk; a null context is not
    // tested.
    if (ctx_) {
      if (auto alive = ctx_->Err(); !alive) return alive;
    }
    // Hashing the data as it passes saves reading the file again for its digest.
    md5_.Update(data);
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathError("write", temp_, errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Result<> Close() override {
    if (closed_) return Fail(ErrClosed());
    // Set before the commit, so a failed Close is final: calling it again gives ErrClosed() and
    // not a second attempt.
    closed_ = true;
    auto committed = Commit();
    ::unlink(temp_.c_str());  // in every case: after the rename it no longer exists
    return committed;
  }

 private:
  Result<> Commit() {
    // The member is cleared even when close fails, because closing the same number again could hit
    // a file opened since.
    const int closed = ::close(std::exchange(fd_, -1));
    // A last look at the context: a cancellation after the final Write still keeps the new content
    // from being put in place.
    if (ctx_) {
      if (auto alive = ctx_->Err(); !alive) return alive;
    }
    if (closed != 0) return Fail(PathError("close", temp_, errno));
    auto digest = md5_.Digest();
    if (!digest) return Fail(digest.error());
    side_.md5 = std::move(*digest);
    const std::string side_path = path_ + std::string(kAttrsSuffix);
    // The side file goes first, so that once the new content appears under its name its attributes
    // can be read.
    if (auto written = WriteFileAtomically(side_path, SideJSON(side_)); !written) return written;
    // The rename replaces an existing file in one step, and a reader that has the old one open
    // goes on reading the old content.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      ::unlink(side_path.c_str());
      return Fail(PathError("rename", path_, error));
    }
    return {};
  }

  ContextPtr ctx_;
  int fd_;
  std::string temp_;
  std::string path_;
  SideAttributes side_;
  MD5Hasher md5_;
  bool closed_ = false;
};

// ---- The driver

class LocalDriver final : public Driver {
 public:
  // Members are initialised in the order they are declared, and files_ is built from root_, so
  // root_ must stay declared ahead of it.
  LocalDriver(std::string root, std::string real_root)
      : root_(std::move(root)), real_root_(std::move(real_root)), files_(http::DirFS(root_)) {}

  Error NormalizeError(const Error& error) const override {
    if (error.Is(ErrNotExist()) && !error.Is(ErrNotFound())) {
      // Joining keeps the original error, so tests for either sentinel hold. An error that already
      // counts as not found is returned unchanged, and normalising twice adds nothing.
      return Error::Join({error, ErrNotFound()});
    }
    return error;
  }

  Result<filesystem::Attributes> Attributes(const ContextPtr&, std::string_view key) override {
    auto object = OpenObject(key);
    if (!object) return Fail(object.error());
    // The opened object belongs to this call alone, so its texts can be moved out.
    SideAttributes& side = object->side;
    filesystem::Attributes out;
    out.cache_control = std::move(side.cache_control);
    out.content_disposition = std::move(side.content_disposition);
    out.content_encoding = std::move(side.content_encoding);
    out.content_language = std::move(side.content_language);
    out.content_type = std::move(side.content_type);
    out.metadata = std::move(side.metadata);
    out.md5 = std::move(side.md5);
    // Time and size come from the file and are not kept in the side file, so a file without one
    // has them too.
    out.mod_time = object->info.mod_time;
    out.size = object->info.size;
    out.etag = ETagOf(object->info);
    return out;
  }

  Result<std::unique_ptr<DriverReader>> NewRangeReader(const ContextPtr&, std::string_view key,
                                                       int64_t offset, int64_t length) override {
    auto object = OpenObject(key);
    if (!object) return Fail(object.error());
    // For offset 5 and length 10 the reader gives bytes 5 to 14, while its attributes still report
    // the size of the whole object. A negative length passes through as no limit.
    if (offset > 0) {
      if (auto at = object->file->Seek(offset, SEEK_SET); !at) return Fail(at.error());
    }
    ReaderAttributes attributes{std::move(object->side.content_type), object->info.mod_time,
                                object->info.size, ETagOf(object->info)};
    return std::unique_ptr<DriverReader>(
        std::make_unique<LocalReader>(std::move(object->file), length, std::move(attributes)));
  }

  Result<std::unique_ptr<DriverWriter>> NewTypedWriter(const ContextPtr& ctx, std::string_view key,
                                                       std::string_view content_type,
                                                       const WriterOptions& options) override {
    // The fields are filled by position and most are strings, so reordering SideAttributes would
    // swap values without a compile error. The digest stays empty until the writer commits.
    SideAttributes side{options.cache_control,
                        options.content_disposition,
                        options.content_encoding,
                        options.content_language,
                        std::string(content_type),
                        options.metadata,
                        {}};
    return CreateWriter(ctx, key, std::move(side));
  }

  Result<> Copy(const ContextPtr& ctx, std::string_view dst_key,
                std::string_view src_key) override {
    auto object = OpenObject(src_key);
    if (!object) return Fail(object.error());
    // The writer computes the digest from the bytes it copies, so the one read from the source is
    // dropped.
    object->side.md5.clear();
    auto writer = CreateWriter(ctx, dst_key, std::move(object->side));
    if (!writer) return Fail(writer.error());
    // The copy goes to a temporary file, so an object can be copied onto itself: the source is
    // read to its end before the rename.
    char buffer[64 * 1024];
    while (true) {
      auto n = object->file->Read(buffer, sizeof buffer);
      if (!n) return Fail(n.error());  // the writer discards what it has
      if (*n == 0) break;
      if (auto written = (*writer)->Write(std::string_view(buffer, *n)); !written) return written;
    }
    return (*writer)->Close();
  }

  Result<> Delete(const ContextPtr&, std::string_view key) override {
    auto path = FullPath(key);
    if (!path) return Fail(path.error());
    // A linked folder on the way could lead outside the root, so the parent is resolved first. The
    // last element needs no such step, as remove() takes away a link and not its target.
    if (auto inside = CheckParentInside(*path); !inside) return inside;
    // remove() takes files and empty folders alike: folders are removed as keys once emptied.
    if (::remove(path->c_str()) != 0) return Fail(PathError("remove", *path, errno));
    const std::string side = *path + std::string(kAttrsSuffix);
    // A missing side file is no failure: folders have none, and neither do files that were not
    // written through this driver.
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", side, errno));
    }
    return {};
  }

  // Each call walks, sorts and then skips to the token, so nothing is kept between pages and
  // objects deleted meanwhile do not shift the rest. The price is that a later page costs as much
  // walking as the first.
  Result<ListPageResult> ListPaged(const ContextPtr& ctx, const ListPageOptions& options) override {
    const int page_size = options.page_size > 0 ? options.page_size : kDefaultPageSize;
    // Only the deepest folder the prefix names needs walking.
    std::string start = root_;
    std::string start_relative;
    const std::string escaped_prefix = Escape(options.prefix, false);
    // The prefix "img/cats/ab" starts the walk in "img/cats", while "ab" starts it at the root.
    // Walk still tests the full prefix against the keys it finds.
    if (const size_t slash = escaped_prefix.rfind('/'); slash != std::string::npos && slash > 0) {
      start_relative = escaped_prefix.substr(0, slash);
      start = root_ + "/" + start_relative;
      // No key lies in a folder that is not a plain one under the root.
      if (!IsUnder(fs::path(start).lexically_normal().native(), root_) ||
          !http::ValidPath(start_relative)) {
        return ListPageResult{};
      }
    }
    std::vector<Entry> entries;
    if (auto walked = Walk(ctx, start, start_relative, options.prefix, entries); !walked) {
      return Fail(walked.error());
    }
    // Folders are read in no set order, while the token and the grouping below both rely on
    // ascending keys. The unescaped keys are compared because escaping changes the order.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.object.key < b.object.key; });

    ListPageResult page;
    std::vector<std::string> relatives;  // of the files kept, for their digests
    for (Entry& entry : entries) {
      ListObject object = std::move(entry.object);
      if (!options.delimiter.empty()) {
        // The search starts after the prefix: with prefix "a/" and delimiter "/", both "a/b/1" and
        // "a/b/2" become the entry "a/b/". Sorted keys keep such entries together, so comparing
        // with the last one kept is enough to drop repeats.
        const size_t at = object.key.find(options.delimiter, options.prefix.size());
        if (at != std::string::npos) {
          object = ListObject{object.key.substr(0, at + options.delimiter.size()), {}, 0, {}, true};
          if (!page.objects.empty() && page.objects.back().key == object.key) continue;
        }
      }
      // Tested after the grouping, so that when "a/b/" ended the last page, the keys beneath it
      // are all skipped and the entry is not given again.
      if (!options.page_token.empty() && object.key <= options.page_token) continue;
      if (static_cast<int>(page.objects.size()) == page_size) {
        // Reached only when a further entry exists, so a listing that ends exactly with a full
        // page has no token. With a page size of 2 and the keys a, b and c, the token is "b" and
        // the next page starts at c.
        page.next_page_token = page.objects.back().key;
        break;
      }
      // Kept in step with page.objects, index for index; an empty text marks a grouped entry,
      // which has no side file.
      relatives.push_back(object.is_dir ? std::string() : entry.relative);
      page.objects.push_back(std::move(object));
    }
    // Side files are read only for the entries kept, so a page opens no more of them than it has
    // objects, however many files were walked.
    for (size_t i = 0; i < page.objects.size(); ++i) {
      if (relatives[i].empty()) continue;
      // A broken side file costs the listing its digest, not the listing.
      if (auto side = ReadSide(relatives[i]); side) page.objects[i].md5 = std::move(side->md5);
    }
    return page;
  }

  Result<> Close() override { return {}; }

 private:
  // The path is kept beside the key because escaping the key again need not give the name found on
  // the disk: "a__0x62__c" reads as "abc", which escapes to itself.
  struct Entry {
    ListObject object;
    std::string relative;  // the escaped path under the root
  };

  static std::string ETagOf(const http::FileInfo& info) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(info.mod_time.time_since_epoch());
    // Built without reading the content: 255 bytes with a time 16 ns after the clock's epoch give
    // "10-ff", quotes included.
    return fmt::format("\"{:x}-{:x}\"", nanoseconds.count(), info.size);
  }

  // The escaped path of the key under the root, after every check.
  Result<std::string> RelativePath(std::string_view key) const {
    if (auto valid = ValidateKey(key); !valid) return Fail(valid.error());
    std::string relative = EscapeKey(key);
    // The escaped form is tested because that is the name the file would have.
    if (relative.ends_with(kAttrsSuffix)) {
      return Failf("file extension {} is reserved", types::QuoteGo(kAttrsSuffix));
    }
    // Normalising works on the text alone and does not look at the disk. Links are the concern of
    // CheckParentInside.
    if (!IsUnder(fs::path(root_ + "/" + relative).lexically_normal().native(), root_)) {
      return Fail(InvalidKey(key, "leads out of the storage root"));
    }
    return relative;
  }

  Result<std::string> FullPath(std::string_view key) const {
    auto relative = RelativePath(key);
    if (!relative) return Fail(relative.error());
    return root_ + "/" + *relative;
  }

  // The folder a file of the path goes into must resolve inside the root, links followed.
  Result<> CheckParentInside(const std::string& path) const {
    const fs::path parent = fs::path(path).parent_path();
    // A key without folders goes straight into the root, which needs no resolving.
    if (parent.native() == root_) return {};
    auto real = Canonical(parent);
    if (!real) return Fail(real.error());
    // The resolved path is compared with the resolved root. If "/srv/data" is a link to "/mnt/d",
    // the parent resolves to "/mnt/d/a", which is not under "/srv/data" as text.
    if (real->native() != real_root_ && !IsUnder(real->native(), real_root_)) {
      return Fail(
          Error::Wrapped(fmt::format("{} leads out of the storage root", path), ErrInvalidKey()));
    }
    return {};
  }

  struct OpenedObject {
    std::unique_ptr<http::File> file;
    http::FileInfo info;
    SideAttributes side;
  };

  // The object's file, opened beneath the root, and its attributes; a folder is no object.
  Result<OpenedObject> OpenObject(std::string_view key) const {
    auto relative = RelativePath(key);
    if (!relative) return Fail(relative.error());
    auto file = files_->Open(*relative);
    if (!file) return Fail(file.error());
    // Asked of the opened file and not of the path, which a writer's rename may replace at any
    // moment.
    auto info = (*file)->Stat();
    if (!info) return Fail(info.error());
    if (info->is_dir) {
      // Reported as not existing, so that NormalizeError marks it as not found, just like a
      // missing file.
      return Fail(Error::Wrapped(fmt::format("{} is a folder", key), ErrNotExist()));
    }
    auto side = ReadSide(*relative);
    // An unreadable side file fails the whole open here, while a listing only goes without the
    // digest.
    if (!side) return Fail(side.error());
    return OpenedObject{std::move(*file), std::move(*info), std::move(*side)};
  }

  // The side file of the object; when there is none, an octet stream without attributes.
  Result<SideAttributes> ReadSide(const std::string& relative) const {
    auto file = files_->Open(relative + std::string(kAttrsSuffix));
    if (!file) {
      // Only absence is excused. Other failures are returned, so attributes that exist are not
      // silently replaced by the defaults.
      if (file.error().Is(ErrNotExist())) {
        SideAttributes side;
        side.content_type = "application/octet-stream";
        return side;
      }
      return Fail(file.error());
    }
    auto text = http::ReadAll(**file, kMaxSideFileBytes);
    if (!text) return Fail(text.error().Wrap("read attributes of " + relative));
    auto side = ParseSideJSON(*text);
    if (!side) return Fail(side.error().Wrap(relative));
    return side;
  }

  Result<std::unique_ptr<DriverWriter>> CreateWriter(const ContextPtr& ctx, std::string_view key,
                                                     SideAttributes side) {
    auto path = FullPath(key);
    if (!path) return Fail(path.error());
    const fs::path parent = fs::path(*path).parent_path();
    std::error_code error;
    fs::create_directories(parent, error);  // 0777 before the umask
    if (error) return Fail(PathError("mkdir", parent.native(), error.value()));
    // Only an existing folder can be resolved, so this follows its creation; it comes before the
    // temporary file is opened in it.
    if (auto inside = CheckParentInside(*path); !inside) return Fail(inside.error());
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
      // The file lies beside its target, which lets the later rename stay within one file system.
      const std::string temp =
          fmt::format("{}.{:x}.tmp", *path, Clock::now().time_since_epoch().count());
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        // The loop ends with this return, so the attributes are moved from once at most, however
        // many names were tried.
        return std::unique_ptr<DriverWriter>(
            std::make_unique<LocalWriter>(ctx, fd, temp, *path, std::move(side)));
      }
      // Only a name already taken is worth another try; other failures, such as missing
      // permission, end the attempt at once.
      if (errno != EEXIST) return Fail(PathError("createtemp", temp, errno));
    }
    return Failf("createtemp {}.*.tmp: file exists", *path);
  }

  // Collects the files under the folder whose keys start with the prefix; folders that cannot
  // hold such keys are skipped whole, and links are never followed.
  Result<> Walk(const ContextPtr& ctx, const std::string& dir, const std::string& relative,
                std::string_view prefix, std::vector<Entry>& entries) const {
    // Tested once for each folder, so cancelling stops a long walk at the next one.
    if (ctx) {
      if (auto alive = ctx->Err(); !alive) return alive;
    }
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      // A prefix naming a folder that does not exist gives an empty listing and not an error.
      if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing there (or gone meanwhile)
      return Fail(PathError("open", dir, errno));
    }
    struct Closer {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> closer(handle);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the next readdir may overwrite the entry.
      names.emplace_back(name);
    }
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      struct stat st;
      // lstat describes a link itself, so a link is neither a folder nor a regular file below and
      // drops out. An entry that cannot be examined, such as one removed since it was read, is
      // skipped.
      if (::lstat(path.c_str(), &st) != 0) continue;
      const std::string child = relative.empty() ? name : relative + "/" + name;
      std::string key = UnescapeKey(child);
      if (S_ISDIR(st.st_mode)) {
        const std::string folder = key + "/";
        // A folder is entered when it lies under the prefix or on the way to it. With the prefix
        // "a/b", "a/" is on the way and "a/bc/" lies under it, while "a/c/" is neither.
        if (!folder.starts_with(prefix) && !prefix.starts_with(folder)) continue;
        if (auto walked = Walk(ctx, path, child, prefix, entries); !walked) return walked;
        continue;
      }
      if (!S_ISREG(st.st_mode) || name.ends_with(kAttrsSuffix)) continue;
      if (!key.starts_with(prefix)) continue;
      entries.push_back(Entry{
          ListObject{std::move(key), FromTimespec(st.st_mtim), st.st_size, {}, false}, child});
    }
    return {};
  }

  std::string root_;       // absolute, normalised, no trailing "/"
  std::string real_root_;  // the same with links resolved
  std::unique_ptr<http::FileSystem> files_;
};

}  // namespace

const Error& ErrInvalidKey() {
  static const Error error = Error::Sentinel("invalid storage key");
  return error;
}

std::string EscapeKey(std::string_view key) { return Escape(key, true); }

std::string EscapeStoreKey(std::string_view key) { return Escape(key, true, true); }

std::string UnescapeKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    // In "a__0x2f__b" the escape starts at index 1 and its digits at 5. They give 0x2F, end stops
    // at 7 on the closing "__", "/" is appended and the scan goes on at 9.
    if (name.substr(i).starts_with("__0x")) {
      size_t end = i + 4;
      uint32_t rune = 0;
      // Eight hex digits fill the 32 bits of rune. A ninth is not read; it stands where "__" must
      // follow, so the text is not taken as an escape.
      while (end < name.size() && end - i - 4 < 8 &&
             std::isxdigit(static_cast<unsigned char>(name[end]))) {
        const char c = strings::ToLowerASCII(name[end]);
        rune = rune * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++end;
      }
      // With no digits, no closing "__", a value above U+10FFFF or a surrogate, this is no escape.
      // The text is then copied as it stands, so every file name gives some key.
      if (end > i + 4 && name.substr(end).starts_with("__") && rune <= 0x10FFFF &&
          !(rune >= 0xD800 && rune <= 0xDFFF)) {
        strings::AppendRune(out, rune);
        i = end + 2;
        continue;
      }
    }
    out += name[i++];
  }
  return out;
}

Result<std::unique_ptr<Driver>> NewLocalDriver(std::string_view dir) {
  std::error_code error;
  // A folder that is already there is not an error.
  fs::create_directories(fs::path(dir), error);
  if (error) return Fail(PathError("mkdir", dir, error.value()));
  // An absolute root keeps the store in place when the process later changes its working
  // directory.
  fs::path absolute = fs::absolute(fs::path(dir), error);
  if (error) {
    return Failf("failed to convert {} into an absolute path: {}", dir, error.message());
  }
  // Paths are built as root, "/" and name, and IsUnder expects a slash right after the root, so
  // trailing ones are cut; a lone "/" is kept.
  std::string root = absolute.lexically_normal().native();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  struct stat st;
  // stat follows links, so a link to a folder is accepted as the root.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("{} is not a directory", root);
  }
  // Resolved once the folder is known to exist, and kept beside the unresolved root for
  // CheckParentInside.
  auto real = Canonical(root);
  if (!real) return Fail(real.error());
  return std::unique_ptr<Driver>(std::make_unique<LocalDriver>(std::move(root), real->native()));
}

}  // namespace kd::filesystem
