/*
 * Turns storage requests into calls on a single bucket, which owns the driver chosen at
 * construction. Uploads detect the content type first, then write through a bucket writer whose
 * Close completes the object, while Serve and CreateThumb open a reader and work from what it
 * reports. Operations that need a context take a copy of the current pointer under a mutex, so
 * SetContext affects only calls made later. Failures come back as results, and where a stream must
 * be closed after the work, both outcomes are joined so that neither hides the other.
 */
#include "tools/filesystem/filesystem.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <utility>

#include "tools/filesystem/local.h"
#include "tools/filesystem/s3.h"
#include "tools/filesystem/sniff.h"
#include "tools/filesystem/thumb.h"
#include "tools/http/serve_content.h"
#include "tools/strings/strings.h"

namespace kd::filesystem {

namespace {

// Bounds the memory a streamed upload needs: the content passes through 64 KiB at a time, whatever
// its length.
constexpr size_t kCopyChunk = 64 * 1024;

// The spellings are matched exactly, so "yes", "on", "tRUE" and the empty text all count as false.
bool ParseBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

// The longest start of the text within max bytes that does not split a character.
std::string_view CutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut would fall
  // inside a character, so it moves back: for "aé" (61 C3 A9) and max 2, text[2] is A9, end drops
  // to 1 and "a" is kept.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The extension of the last element of the name, lower-cased: ".svg".
std::string LowerExtension(std::string_view name) {
  // The scan stops at the last "/" so that a dot in a folder name is not taken for an extension:
  // "a.b/c" gives nothing, "x/Logo.SVG" gives ".svg".
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return strings::ToLowerASCII(name.substr(i));
  }
  return {};
}

// The bytes RFC 5987 lets stand unescaped in filename*. Quotes, "%", "*" and spaces are not among
// them and get percent-encoded.
bool IsAttrChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Result<> CopyStream(http::Reader& from, Writer& to) {
  std::string buffer(kCopyChunk, '\0');
  while (true) {
    auto n = from.Read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    // A read of zero bytes is the end of the stream. Neither side is closed here; that stays with
    // the caller.
    if (*n == 0) return {};
    // Only the bytes just read are passed on, since the rest of the buffer may still hold those of
    // an earlier round.
    if (auto written = to.Write(std::string_view(buffer.data(), *n)); !written) return written;
  }
}

// Both failures when both happened.
Result<> Joined(Result<> first, Result<> second) {
  if (first && second) return {};
  if (!first && !second) return Fail(Error::Join({first.error(), second.error()}));
  return first ? second : first;
}

}  // namespace

const std::vector<std::string_view>& InlineContentTypes() {
  // Types are compared as whole texts, so one with a parameter such as "; charset=utf-8" does not
  // match. HTML, SVG and CSS are absent, which makes Serve send them as attachments.
  static const std::vector<std::string_view> types = {
      "image/png",       "image/jpg",      "image/jpeg",  "image/gif",       "image/webp",
      "image/x-icon",    "image/bmp",      "video/webm",  "video/mp4",       "video/3gpp",
      "video/quicktime", "video/x-ms-wmv", "audio/basic", "audio/aiff",      "audio/mpeg",
      "audio/midi",      "audio/mp3",      "audio/wave",  "audio/wav",       "audio/x-wav",
      "audio/x-mpeg",    "audio/x-m4a",    "audio/aac",   "application/pdf", "application/x-pdf",
  };
  return types;
}

std::string ContentDisposition(std::string_view disposition, std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The test is on bytes, so the bytes of UTF-8 characters, all above 0x7F, pass through.
    if (u >= 0x20 && u != 0x7F) clean += c;
  }
  // The fallback holds one "_" for each character that is not ASCII: inline with "é.png" gives
  // inline; filename="_.png"; filename*=UTF-8''%C3%A9.png.
  std::string fallback;
  bool ascii = true;
  for (size_t i = 0; i < clean.size();) {
    const auto u = static_cast<unsigned char>(clean[i]);
    if (u < 0x80) {
      if (u == '"' || u == '\\') fallback += '\\';
      fallback += clean[i++];
      continue;
    }
    ascii = false;
    // The decoder reports how many bytes the character takes, so that "é" becomes one underscore
    // and not two.
    size_t length = 1;
    (void)strings::DecodeRune(std::string_view(clean).substr(i), &length);
    fallback += '_';
    i += length;
  }
  std::string out = fmt::format("{}; filename=\"{}\"", disposition, fallback);
  if (!ascii) {
    out += "; filename*=UTF-8''";
    // The bytes are read as unsigned, so one above 0x7F prints as two hex digits and not as a
    // negative number.
    for (unsigned char c : clean) {
      if (IsAttrChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

Result<std::unique_ptr<System>> System::NewLocal(std::string_view dir) {
  auto driver = NewLocalDriver(dir);
  if (!driver) return Fail(driver.error());
  return std::make_unique<System>(std::move(*driver));
}

Result<std::unique_ptr<System>> System::NewS3(s3::Config config) {
  auto driver = NewS3Driver(std::move(config));
  if (!driver) return Fail(driver.error());
  return std::make_unique<System>(std::move(*driver));
}

System::System(std::unique_ptr<Driver> driver)
    : bucket_(std::make_unique<Bucket>(std::move(driver))), ctx_(Context::Background()) {}

System::~System() = default;

void System::SetContext(ContextPtr ctx) {
  std::lock_guard lock(ctx_mu_);
  ctx_ = std::move(ctx);
}

ContextPtr System::ctx() const {
  std::lock_guard lock(ctx_mu_);
  // Returning a copy lets a running operation keep the context it began with when SetContext
  // replaces it meanwhile.
  return ctx_;
}

Result<> System::Close() { return bucket_->Close(); }

Result<bool> System::Exists(std::string_view key) {
  auto attributes = bucket_->Attributes(ctx(), key);
  if (attributes) return true;
  // Only "not found" becomes false. Other failures are passed on, so that a store that cannot be
  // reached is not taken for a missing object.
  if (attributes.error().Is(ErrNotFound())) return false;
  return Fail(attributes.error());
}

Result<Attributes> System::Attributes(std::string_view key) {
  return bucket_->Attributes(ctx(), key);
}

Result<std::unique_ptr<Reader>> System::GetFile(std::string_view key) {
  return bucket_->NewReader(ctx(), key);
}

Result<> System::Copy(std::string_view src_key, std::string_view dst_key) {
  // The bucket takes the destination first, the reverse of this method's own order.
  return bucket_->Copy(ctx(), dst_key, src_key);
}

Result<std::vector<ListObject>> System::List(std::string_view prefix) {
  std::vector<ListObject> objects;
  ListIterator it = bucket_->List(ctx(), ListOptions{std::string(prefix), ""});
  while (true) {
    // There are three outcomes: a failure, which drops what was gathered so far; no object, which
    // is the end of the listing; or the next object.
    auto next = it.Next();
    if (!next) return Fail(next.error());
    if (!*next) return objects;
    objects.push_back(std::move(**next));
  }
}

Result<> System::Upload(std::string_view content, std::string_view key) {
  // Detection comes before the writer is opened, so a failure here creates nothing in the store.
  auto type = DetectMimeType(content);
  if (!type) return Fail(type.error());
  WriterOptions options;
  options.content_type = type->type;
  auto writer = bucket_->NewWriter(ctx(), key, std::move(options));
  if (!writer) return Fail(writer.error());
  auto written = (*writer)->Write(content);
  return Joined(std::move(written), (*writer)->Close());
}

Result<> System::UploadStream(ReadSeekCloser& stream, std::string_view original_name,
                              std::string_view key) {
  auto type = DetectMimeType(stream);
  if (!type) return Fail(type.error());
  // Detection may leave the stream past its start, and copying from there would lose the first
  // bytes.
  if (auto rewound = stream.Seek(0, SEEK_SET); !rewound) return Fail(rewound.error());
  WriterOptions options;
  options.content_type = type->type;
  options.metadata.emplace("original-filename",
                           std::string(CutUTF8(original_name, kMaxOriginalNameBytes)));
  auto writer = bucket_->NewWriter(ctx(), key, std::move(options));
  if (!writer) return Fail(writer.error());
  // A failed copy leaves the writer unclosed, which discards what it has.
  if (auto copied = CopyStream(stream, **writer); !copied) return copied;
  return (*writer)->Close();
}

Result<> System::UploadFile(const File& file, std::string_view key) {
  // File is a plain struct, so one filled in by hand can have no reader.
  if (!file.reader) return Fail("the file has no content");
  auto stream = file.reader->Open();
  if (!stream) return Fail(stream.error());
  auto uploaded = UploadStream(**stream, file.original_name, key);
  // The stream is closed whether or not the upload worked, which UploadStream leaves to its
  // callers.
  return Joined(std::move(uploaded), (*stream)->Close());
}

Result<> System::UploadMultipart(const http::FileHeader& header, std::string_view key) {
  // The reader lives only for this call, so it may point at the header without owning it.
  const MultipartReader reader(
      std::shared_ptr<const http::FileHeader>(std::shared_ptr<void>(), &header));
  auto stream = reader.Open();
  if (!stream) return Fail(stream.error());
  auto uploaded = UploadStream(**stream, header.filename, key);
  return Joined(std::move(uploaded), (*stream)->Close());
}

Result<> System::Delete(std::string_view key) { return bucket_->Delete(ctx(), key); }

std::vector<Error> System::DeletePrefix(std::string_view prefix) {
  // An empty prefix would match the whole store.
  if (prefix.empty()) return {Error("prefix mustn't be empty")};
  std::vector<Error> errors;
  const bool folder_prefix = prefix.ends_with('/');
  std::string_view base = prefix;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::set<std::string> folders;
  // A prefix made of slashes alone has an empty base and names no folder to remove.
  if (folder_prefix && !base.empty()) folders.emplace(base);

  // One context serves the whole run, so a SetContext midway does not split it between two.
  const ContextPtr context = ctx();
  ListIterator it = bucket_->List(context, ListOptions{std::string(prefix), ""});
  while (true) {
    auto next = it.Next();
    if (!next) {
      // A failed listing cannot go on, unlike a failed delete. The folders gathered until now are
      // still tried below.
      errors.push_back(next.error());
      break;
    }
    if (!*next) break;
    const std::string& key = (*next)->key;
    if (auto deleted = bucket_->Delete(context, key); !deleted) {
      errors.push_back(deleted.error());
      // The object is still there, so its folders are not queued on its account.
      continue;
    }
    if (!folder_prefix) continue;
    // Every folder between the key and the prefix may be empty now.
    std::string_view folder = key;
    // For the prefix "a/b/" and the key "a/b/c/d/e.txt" this queues "a/b/c/d" and then "a/b/c". It
    // stops at the slash right after the base, whose own folder was queued at the start.
    for (size_t slash = folder.rfind('/'); slash != std::string_view::npos && slash > base.size();
         slash = folder.rfind('/')) {
      folder = folder.substr(0, slash);
      folders.emplace(folder);
    }
  }

  std::vector<std::string> ordered(folders.begin(), folders.end());
  const auto depth = [](const std::string& folder) {
    return std::count(folder.begin(), folder.end(), '/');
  };
  // The set yields "a/b" before "a/b/c", but a parent is not empty until its children are gone.
  // Sorting by the number of slashes puts "a/b/c" (two) ahead of "a/b" (one).
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&depth](const auto& a, const auto& b) { return depth(a) > depth(b); });
  // On the local store this removes the folders left empty; a folder that is not is kept.
  for (const std::string& folder : ordered) (void)bucket_->Delete(context, folder);
  return errors;
}

bool System::IsEmptyDir(std::string_view dir) {
  std::string prefix(dir);
  // Without the slash, "ab" would also match objects such as "abc.txt".
  if (!prefix.ends_with('/')) prefix += '/';
  // A single object settles the answer, so the page is limited to one.
  auto page = bucket_->ListPage(ctx(), kFirstPageToken, 1, ListOptions{prefix, ""});
  return page && page->objects.empty();
}

Result<> System::Serve(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                       std::string_view name) {
  auto reader = GetFile(key);
  if (!reader) return Fail(reader.error());

  std::string type = (*reader)->ContentType();
  // Browsers render these by type alone, so the served name decides. The disposition follows
  // the type finally sent: whatever the content, a name ending in .svg is never shown inline.
  const std::string extension = LowerExtension(name);
  if (extension == ".svg") type = "image/svg+xml";
  if (extension == ".css") type = "text/css";
  const bool download = ParseBool(r.QueryValue("download"));
  const auto& inline_types = InlineContentTypes();
  const bool show_inline =
      !download && std::find(inline_types.begin(), inline_types.end(), type) != inline_types.end();

  http::Headers& header = w.Header();
  if (!header.Has("Content-Disposition")) {
    header.Set("Content-Disposition",
               ContentDisposition(show_inline ? "inline" : "attachment", name));
  }
  if (!header.Has("Content-Type") && !type.empty()) header.Set("Content-Type", type);
  if (!header.Has("Content-Security-Policy")) {
    header.Set("Content-Security-Policy", kServeContentSecurityPolicy);
  }
  if (!header.Has("Cache-Control")) header.Set("Cache-Control", kServeCacheControl);
  if (!header.Has("ETag") && !(*reader)->ETag().empty()) header.Set("ETag", (*reader)->ETag());

  // Serving writes the response, so every header must be in place by now.
  auto served = http::ServeContent(w, r, name, (*reader)->ModTime(), **reader);
  return Joined(std::move(served), (*reader)->Close());
}

Result<> System::CreateThumb(std::string_view original_key, std::string_view thumb_key,
                             std::string_view thumb_size) {
  // The size is parsed before the store is touched, so a malformed one costs no read.
  auto size = ParseThumbSize(thumb_size);
  if (!size) return Fail(size.error());
  auto reader = GetFile(original_key);
  if (!reader) return Fail(reader.error());
  // The reported size is tested first, so an image over 268435456 bytes is refused before its
  // content is loaded.
  if ((*reader)->Size() > static_cast<int64_t>(kMaxThumbSourceBytes)) {
    return Failf("the image {} is too large for a thumbnail ({} bytes, at most {})", original_key,
                 (*reader)->Size(), kMaxThumbSourceBytes);
  }
  // MakeThumb needs the whole image in memory, so the bound is given for the bytes read as well as
  // for the size reported.
  auto image = http::ReadAll(**reader, kMaxThumbSourceBytes);
  const std::string content_type = (*reader)->ContentType();
  (void)(*reader)->Close();
  if (!image) return Fail(image.error());

  auto thumb = MakeThumb(*image, *size, FormatForName(thumb_key));
  if (!thumb) return Fail(thumb.error());
  WriterOptions options;
  options.content_type = content_type;
  auto writer = bucket_->NewWriter(ctx(), thumb_key, std::move(options));
  if (!writer) return Fail(writer.error());
  // Returning here leaves the writer unclosed, as after a failed copy in UploadStream.
  if (auto written = (*writer)->Write(*thumb); !written) return written;
  return (*writer)->Close();
}

}  // namespace kd::filesystem
