// Streaming parser of multipart/form-data request bodies (form posts and file uploads).
//
// The body is read through a fixed 64 KiB window: text values are kept in memory, file contents
// too while they fit in MultipartLimits::max_memory, and the rest of the files are streamed to
// temporary files that the form removes when it is destroyed (or on RemoveAll). No part of the
// input, however hostile, makes the parser hold more than the limits allow or scan a byte more
// than a bounded number of times.
//
// Framing: the preamble before the first "--boundary" line and the epilogue after the closing
// "--boundary--" are ignored. Lines end with CRLF; a bare LF is accepted too. A delimiter may be
// followed by spaces or tabs before its line end; a "--boundary" followed by anything else is
// content.
//
// Which parts become what:
//  - a part without a Content-Disposition of type form-data with a non-empty name is skipped;
//  - a part whose Content-Disposition has a filename parameter is a file, except a part with an
//    empty filename ("") and no content - what a browser sends for a file input left blank -
//    which is dropped;
//  - every other part is a text value.
// The filename* parameter (RFC 5987, UTF-8 or ISO-8859-1) wins over filename.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/http/body.h"
#include "tools/http/headers.h"
#include "tools/http/request.h"

namespace kd::http {

class MultipartParser;

// One uploaded file of a multipart form.
struct FileHeader {
  // The client's name reduced to its last path element: cut after the last "/" or "\", control
  // characters (below 0x20, and 0x7F) dropped, "." and ".." made empty. It may be empty.
  std::string filename;
  Headers header;  // the part's header fields
  int64_t size = 0;

  // Opens the content for reading from its start. A spooled file fails with an error that Is()
  // kd::ErrNotExist() once its form removed it.
  Result<std::unique_ptr<Reader>> Open() const;

  // A file made here rather than uploaded (a downloaded avatar handed to the record handlers).
  static std::shared_ptr<const FileHeader> FromContent(std::string filename,
                                                       std::string content_type,
                                                       std::string content);

  bool in_memory() const { return temp_path_.empty(); }
  // The temporary file that holds the content, or "" when it is in memory.
  const std::string& temp_path() const { return temp_path_; }

 private:
  friend class MultipartParser;

  std::shared_ptr<const std::string> content_;  // in memory
  std::string temp_path_;                       // or spooled here
};

struct MultipartLimits {
  // Bytes of file content kept in memory, in total; a file that would go past it is streamed to
  // a temporary file.
  int64_t max_memory = 32 << 20;
  // What text values may take beyond max_memory: all the bytes held in memory (text values, file
  // contents kept in memory, the names and header fields of the kept parts) stay within
  // max_memory + max_value_bytes, else "multipart: message too large".
  int64_t max_value_bytes = 10 << 20;
  // Sections of the body, skipped ones included; more -> "multipart: too many parts".
  int max_parts = 1000;
  // Bytes of one part's header block, line ends included; more -> "multipart: part header too
  // large".
  size_t max_part_header_bytes = 16 << 10;
  // Header fields of one part; more -> "multipart: too many header fields in a part".
  int max_part_header_fields = 100;
  // Where the temporary files go; empty: the system's temporary directory.
  std::string temp_dir;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  // Removes the temporary files.
  ~MultipartForm();

  FormValues value;  // text values: name -> values in arrival order
  std::map<std::string, std::vector<std::shared_ptr<FileHeader>>, std::less<>> file;

  // Removes every temporary file of the form (also done by the destructor; safe to call twice).
  // The file headers stay, but a spooled one can no longer be opened.
  void RemoveAll();

 private:
  friend class MultipartParser;

  std::vector<std::string> temp_files_;
};

// The boundary parameter of a "multipart/form-data; boundary=..." content type: quoted or not,
// parameter names without regard to case. Errors: "request Content-Type isn't
// multipart/form-data", "no multipart boundary param in Content-Type", "multipart: malformed
// Content-Type", and "multipart: invalid boundary" when it is not 1 to 70 characters of printable
// ASCII (space included) or ends with a space.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Reads the body up to its closing delimiter (the epilogue is left unread) and returns the form.
// On any error the temporary files created so far are removed before returning. Errors of the
// body reader are returned wrapped ("multipart: ...").
Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(Reader& body,
                                                          std::string_view content_type,
                                                          const MultipartLimits& limits = {});

}  // namespace kd::http
