// ZIP archives of whole folders, as the backups write and restore them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/errors/error.h"

namespace kd::archive {

// Writes dest_file (parent folders created with mode 0777, the file with 0666, both before the
// umask; an existing file is truncated) with one Deflate (level 1) entry per regular file under
// src_dir, named by its "/"-separated path relative to src_dir and carrying the file's
// modification time and permission bits. Folders are walked in lexical order of their names;
// folders themselves get no entry, symbolic links are neither followed nor archived, and neither
// is dest_file when it lies under src_dir. A file is skipped when its relative path is a skip
// path or lies under one ("backups" skips "backups/x.zip", not "backups2/x").
// Files are streamed, never held whole in memory. On any failure dest_file is deleted.
Result<> Create(const std::string& src_dir, const std::string& dest_file,
                const std::vector<std::string>& skip_paths);

// What Extract refuses to write, so that a hostile archive cannot fill the disk.
struct ExtractLimits {
  // Uncompressed bytes of all entries, as declared and as actually written.
  int64_t max_total_bytes = 64LL << 30;
  int64_t max_entries = 1'000'000;
};

// Writes the entries of zip_file under dest_dir in archive order: folders (names ending "/")
// with mode 0777 before the umask, regular files with the entry's permission bits (0644 when it
// has none; setuid, setgid and sticky dropped). Symbolic links and other special entries are
// skipped. An entry whose cleaned path is not strictly inside dest_dir fails with
// "invalid file path: <path>"; an archive over the limits fails with "the archive is too large to
// extract: ..." before anything is written, or as soon as the written bytes pass the limit. The
// first failure ends the extraction; what was written until then stays.
Result<> Extract(const std::string& zip_file, const std::string& dest_dir,
                 const ExtractLimits& limits = {});

}  // namespace kd::archive
