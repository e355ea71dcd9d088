// Files built into the executable (the dashboard), and a read-only file system over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/http/fs.h"

namespace kd::apis {

struct EmbeddedFile {
  std::string_view name;   // slash-separated path under the embedded folder
  std::string_view bytes;  // static storage
  int64_t mod_time = 0;    // Unix seconds
};

// The dashboard's files (generated from ui/ at build time).
const std::vector<EmbeddedFile>& DashboardFiles();

// The files as a file system: every path prefix is a folder, "." the root.
std::shared_ptr<const http::FileSystem> EmbeddedFS(const std::vector<EmbeddedFile>& files);

}  // namespace kd::apis
