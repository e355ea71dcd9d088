#include "tools/filesystem/sniff.h"

#include <magic.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "tools/strings/strings.h"

namespace kd::filesystem {

namespace {

struct Rename {
  std::string_view from;
  std::string_view to;
};

// libmagic's names for types that are better known under another one.
constexpr Rename kRenames[] = {
    {"application/csv", "text/csv"},
    {"application/x-empty", "text/plain"},
    {"application/x-gzip", "application/gzip"},
    {"application/x-pdf", "application/pdf"},
    {"audio/x-aiff", "audio/aiff"},
    {"audio/x-flac", "audio/flac"},
    {"audio/x-hx-aac-adif", "audio/aac"},
    {"audio/x-hx-aac-adts", "audio/aac"},
    {"audio/x-wav", "audio/wav"},
    {"image/svg", "image/svg+xml"},
    {"image/vnd.microsoft.icon", "image/x-icon"},
    {"image/x-bmp", "image/bmp"},
    {"image/x-ms-bmp", "image/bmp"},
};

struct Known {
  std::string_view type;
  std::string_view extension;
  std::vector<std::string_view> aliases;
};

const std::vector<Known>& KnownTypes() {
  static const std::vector<Known> known = {
      {"application/epub+zip", ".epub", {}},
      {"application/gzip", ".gz", {"application/x-gzip", "application/gzip-compressed"}},
      {"application/json", ".json", {}},
      {"application/msword", ".doc", {}},
      {"application/ogg", ".ogg", {}},
      {"application/pdf", ".pdf", {"application/x-pdf"}},
      {"application/vnd.ms-excel", ".xls", {}},
      {"application/vnd.ms-powerpoint", ".ppt", {}},
      {"application/vnd.oasis.opendocument.presentation", ".odp", {}},
      {"application/vnd.oasis.opendocument.spreadsheet", ".ods", {}},
      {"application/vnd.oasis.opendocument.text", ".odt", {}},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx", {}},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx", {}},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx", {}},
      {"application/wasm", ".wasm", {}},
      {"application/x-7z-compressed", ".7z", {}},
      {"application/x-bzip2", ".bz2", {}},
      {"application/x-rar", ".rar", {"application/vnd.rar", "application/x-rar-compressed"}},
      {"application/x-sqlite3", ".sqlite", {"application/vnd.sqlite3"}},
      {"application/x-tar", ".tar", {}},
      {"application/x-xz", ".xz", {}},
      {"application/zip", ".zip", {"application/x-zip", "application/x-zip-compressed"}},
      {"audio/aac", ".aac", {"audio/x-hx-aac-adts", "audio/x-aac"}},
      {"audio/aiff", ".aiff", {"audio/x-aiff"}},
      {"audio/basic", ".au", {}},
      {"audio/flac", ".flac", {"audio/x-flac"}},
      {"audio/midi", ".midi", {"audio/mid", "audio/x-midi", "audio/x-mid", "audio/sp-midi"}},
      {"audio/mpeg", ".mp3", {"audio/x-mpeg", "audio/mp3", "audio/x-mp3", "audio/mpeg3"}},
      {"audio/ogg", ".ogg", {}},
      {"audio/wav", ".wav", {"audio/x-wav", "audio/vnd.wave", "audio/wave"}},
      {"audio/x-m4a", ".m4a", {"audio/m4a"}},
      {"font/otf", ".otf", {}},
      {"font/sfnt", ".ttf", {"font/ttf", "application/x-font-ttf"}},
      {"font/woff", ".woff", {}},
      {"font/woff2", ".woff2", {}},
      {"image/avif", ".avif", {}},
      {"image/bmp", ".bmp", {"image/x-bmp", "image/x-ms-bmp"}},
      {"image/gif", ".gif", {}},
      {"image/heic", ".heic", {}},
      {"image/heif", ".heif", {}},
      {"image/jpeg", ".jpg", {"image/jpg", "image/pjpeg"}},
      {"image/png", ".png", {}},
      {"image/svg+xml", ".svg", {"image/svg"}},
      {"image/tiff", ".tiff", {}},
      {"image/vnd.adobe.photoshop", ".psd", {}},
      {"image/webp", ".webp", {}},
      {"image/x-icon", ".ico", {"image/vnd.microsoft.icon"}},
      {"text/csv", ".csv", {"application/csv"}},
      {"text/html", ".html", {}},
      {"text/plain", ".txt", {}},
      {"text/rtf", ".rtf", {"application/rtf"}},
      {"text/xml", ".xml", {"application/xml"}},
      {"video/3gpp", ".3gp", {"video/3gp", "audio/3gpp"}},
      {"video/mp4", ".mp4", {}},
      {"video/mpeg", ".mpeg", {}},
      {"video/quicktime", ".mov", {}},
      {"video/webm", ".webm", {"audio/webm"}},
      {"video/x-matroska", ".mkv", {}},
      {"video/x-ms-asf", ".asf", {"video/x-ms-wmv", "audio/x-ms-wma"}},
      {"video/x-msvideo", ".avi", {"video/avi", "video/msvideo"}},
  };
  return known;
}

// libmagic handles are not thread-safe, and a loaded handle is costly: loading the database takes
// a few milliseconds, and the patterns it compiles on first use hold 1.5 MB or more. Each
// detection borrows a handle from this pool and gives it back; the pool opens at most kMaxHandles,
// and a detection that finds them all lent waits for one (a detection takes well under a
// millisecond), so that the memory does not grow with every new peak of concurrent uploads.
class MagicPool {
 public:
  // A loaded handle, or nothing when libmagic cannot start (with the reason).
  Result<magic_t> Take() {
    {
      std::unique_lock lock(mu_);
      returned_.wait(lock, [this] { return !free_.empty() || open_ < kMaxHandles; });
      if (!free_.empty()) {
        magic_t cookie = free_.back();
        free_.pop_back();
        return cookie;
      }
      ++open_;  // taken before loading, outside the lock
    }
    magic_t cookie = magic_open(MAGIC_MIME | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS);
    std::string reason;
    if (cookie == nullptr) {
      reason = "libmagic: cannot open a handle";
    } else if (magic_load(cookie, nullptr) != 0) {
      reason = std::string("libmagic: cannot load the database: ") +
               (magic_error(cookie) ? magic_error(cookie) : "unknown error");
      magic_close(cookie);
    }
    if (!reason.empty()) {
      {
        std::lock_guard lock(mu_);
        --open_;
      }
      returned_.notify_one();
      return Fail(reason);
    }
    return cookie;
  }

  void Give(magic_t cookie) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(cookie);
    }
    returned_.notify_one();
  }

 private:
  static constexpr size_t kMaxHandles = 4;

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<magic_t> free_;  // guarded by mu_
  size_t open_ = 0;            // handles loaded, lent or free; guarded by mu_
};

MagicPool& Pool() {
  // Never destroyed: detections may still run while the process exits.
  static MagicPool* pool = new MagicPool();
  return *pool;
}

// One answer of libmagic for the bytes with the handle's flags set to flags.
std::string Ask(magic_t cookie, int flags, std::string_view head) {
  magic_setflags(cookie, flags);
  const char* answer = magic_buffer(cookie, head.data(), head.size());
  return answer ? std::string(answer) : std::string();
}

}  // namespace

bool MimeType::Is(std::string_view name) const {
  const std::string wanted =
      strings::ToLowerASCII(strings::TrimUnicodeSpace(name.substr(0, name.find(';'))));
  if (wanted.empty()) return false;
  if (std::string_view(type).substr(0, type.find(';')) == wanted) return true;
  return std::find(aliases.begin(), aliases.end(), wanted) != aliases.end();
}

Result<MimeType> DetectMimeType(std::string_view head) {
  head = head.substr(0, kDetectLength);
  auto cookie = Pool().Take();
  if (!cookie) return Fail(cookie.error());
  constexpr int kBase = MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS;
  const std::string answer = Ask(*cookie, kBase | MAGIC_MIME, head);

  // "image/png; charset=binary"
  const size_t semicolon = answer.find(';');
  std::string type = strings::ToLowerASCII(
      strings::TrimUnicodeSpace(std::string_view(answer).substr(0, semicolon)));
  std::string charset;
  if (const size_t at = answer.find("charset="); at != std::string::npos) {
    charset = strings::ToLowerASCII(strings::TrimUnicodeSpace(answer.substr(at + 8)));
  }
  if (type.empty() || type.find('/') == std::string::npos) type = "application/octet-stream";
  for (const Rename& rename : kRenames) {
    if (type == rename.from) type = rename.to;
  }

  MimeType out;
  const auto& known = KnownTypes();
  const auto found =
      std::find_if(known.begin(), known.end(), [&](const Known& k) { return k.type == type; });
  if (found != known.end()) {
    out.extension = found->extension;
    out.aliases.assign(found->aliases.begin(), found->aliases.end());
  } else {
    // libmagic's own list: "jpeg/jpg/jpe/jfif", or "???" when it knows none.
    const std::string extensions = Ask(*cookie, kBase | MAGIC_EXTENSION, head);
    const std::string first = extensions.substr(0, extensions.find('/'));
    if (!first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0;
        })) {
      out.extension = "." + first;
    }
  }
  Pool().Give(*cookie);

  if (type.starts_with("text/")) {
    // ASCII is UTF-8; an empty file reads as text too.
    if (charset == "us-ascii" || charset == "binary" || charset.empty()) charset = "utf-8";
    if (charset != "unknown-8bit") type += "; charset=" + charset;
  }
  out.type = std::move(type);
  return out;
}

Result<MimeType> DetectMimeType(http::Reader& reader) {
  std::string head(kDetectLength, '\0');
  size_t filled = 0;
  while (filled < head.size()) {
    auto n = reader.Read(head.data() + filled, head.size() - filled);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  head.resize(filled);
  return DetectMimeType(head);
}

}  // namespace kd::filesystem
