// System: the file storage the application works against - record files, thumbnails, backups -
// over a bucket whose driver is a local directory (NewLocal) or, behind the same interface, an
// S3-compatible store (NewS3).
//
// Every operation runs with the context set by SetContext (the background context at first);
// callers that need a context of their own create a System per request or task. A System may be
// used from several threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"
#include "tools/filesystem/blob.h"
#include "tools/filesystem/file.h"
#include "tools/http/multipart.h"
#include "tools/http/request.h"
#include "tools/http/response_writer.h"
#include "tools/s3/client.h"

namespace kd::filesystem {

// The content types served inline (unless the request asks for a download); all others are
// attachments.
const std::vector<std::string_view>& InlineContentTypes();

// "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox"
inline constexpr std::string_view kServeContentSecurityPolicy =
    "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox";
inline constexpr std::string_view kServeCacheControl =
    "max-age=2592000, stale-while-revalidate=86400";

// The original name kept in an uploaded object's "original-filename" metadata is cut to this
// many bytes (at a character boundary).
inline constexpr size_t kMaxOriginalNameBytes = 255;

// The largest original CreateThumb reads.
inline constexpr size_t kMaxThumbSourceBytes = 256 << 20;

// The Content-Disposition value for a served name: the name quoted (with " and \ escaped), and
// for a name that is not ASCII an ASCII fallback plus filename* in RFC 5987 form. Control
// characters (CR and LF among them) never reach the header.
std::string ContentDisposition(std::string_view disposition, std::string_view name);

class System {
 public:
  // A local store in the directory, created (with its parents) when missing.
  static Result<std::unique_ptr<System>> NewLocal(std::string_view dir);

  // A store in a bucket of an S3-compatible object store.
  static Result<std::unique_ptr<System>> NewS3(s3::Config config);

  // A store over any driver.
  explicit System(std::unique_ptr<Driver> driver);
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Replaces the context of every later operation.
  void SetContext(ContextPtr ctx);
  // A second Close fails with ErrClosed().
  Result<> Close();

  // True when the attributes can be read; a missing object is false without an error.
  Result<bool> Exists(std::string_view key);
  Result<filesystem::Attributes> Attributes(std::string_view key);
  // A reader of the whole object, seekable.
  Result<std::unique_ptr<Reader>> GetFile(std::string_view key);
  // The object and its attributes.
  Result<> Copy(std::string_view src_key, std::string_view dst_key);
  // Every object under the prefix, all pages, no delimiter.
  Result<std::vector<ListObject>> List(std::string_view prefix);

  // Stores the bytes with the content type detected from them.
  Result<> Upload(std::string_view content, std::string_view key);
  // Stores the file with its detected content type and the "original-filename" metadata.
  Result<> UploadFile(const File& file, std::string_view key);
  // The same for a part of a multipart form (original name: the part's file name).
  Result<> UploadMultipart(const http::FileHeader& header, std::string_view key);

  // The object and its attributes.
  Result<> Delete(std::string_view key);
  // Deletes every object under the prefix, going on past failures, and for a folder prefix
  // ("abc/") the folders emptied by it, deepest first. Every failure is returned (none: success).
  std::vector<Error> DeletePrefix(std::string_view prefix);
  // Whether no object lies under dir + "/"; a failed listing counts as not empty.
  bool IsEmptyDir(std::string_view dir);

  // Answers the request with the object, served as name: the stored content type (SVG and CSS by
  // the name's extension), inline for the InlineContentTypes unless ?download is true, with the
  // sandboxing policy and long-lived caching, byte ranges and conditional requests. Headers the
  // response already carries are kept. A missing object is returned before anything is written.
  Result<> Serve(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                 std::string_view name);

  // Makes a thumbnail of the image at original_key in thumb_key, in the size "WxH", "WxHt",
  // "WxHb" or "WxHf" ("0xH" and "Wx0" keep the aspect ratio), encoded as the thumb key's
  // extension says (PNG by default) and stored with the original's content type.
  Result<> CreateThumb(std::string_view original_key, std::string_view thumb_key,
                       std::string_view thumb_size);

 private:
  ContextPtr ctx() const;
  // Stores the stream under the key with its detected type and the original name.
  Result<> UploadStream(ReadSeekCloser& stream, std::string_view original_name,
                        std::string_view key);

  std::unique_ptr<Bucket> bucket_;
  mutable std::mutex ctx_mu_;
  ContextPtr ctx_;  // guarded by ctx_mu_
};

}  // namespace kd::filesystem
