// Files built into the executable (the dashboard), and a read-only file system over them.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/http/fs.h"

namespace kd::apis {

// One file as the build wrote it into the executable; every view points into static storage.
struct EmbeddedFile {
  std::string_view name;       // slash-separated path under the embedded folder
  std::string_view bytes;      // the content
  std::string_view gzip;       // the content compressed with gzip
  std::string_view etag;       // strong ETag of bytes, quoted
  std::string_view gzip_etag;  // strong ETag of gzip, quoted
};

// The dashboard's files, generated from ui/ at build time (cmake/embed_ui.cpp).
const std::vector<EmbeddedFile>& DashboardFiles();
// 12 hexadecimal digits that change with any change of the files; index.html names its assets
// under it.
std::string_view DashboardBuildId();
// The content-security-policy source of the start-up script inline in index.html:
// "'sha256-<base64 digest>'".
std::string_view DashboardScriptSource();

// Embedded files under names of the caller's choice. Every prefix of a name is a folder, "."
// the root. Not thread-safe while files are added; read-only afterwards.
class EmbeddedFileSystem final : public http::FileSystem {
 public:
  void Add(std::string name, const EmbeddedFile& file);

  Result<std::unique_ptr<http::File>> Open(std::string_view name) const override;
  // The file of that name; nothing for a folder or a missing name.
  const EmbeddedFile* Find(std::string_view name) const;

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// A file open on bytes in static storage; Stat gives the last element of name and no time.
std::unique_ptr<http::File> OpenBytes(std::string_view name, std::string_view bytes);

}  // namespace kd::apis
