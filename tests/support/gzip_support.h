// gzip in both directions and the CSP hash of a script, for the tests of the dashboard's files.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "tools/security/base64.h"

namespace kd::test {

inline std::string GzipBytes(std::string_view data) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The content of exactly one gzip member; nothing when the bytes are anything else (bytes
// compressed twice come out as gzip, not as the content).
inline std::optional<std::string> Gunzip(std::string_view data) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buffer[16384];
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - s.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) return std::nullopt;
  return out;
}

// "'sha256-<base64>'": how a content-security policy names an inline script by its text.
inline std::string ScriptHashSource(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" +
         security::Base64Encode(std::string_view(reinterpret_cast<char*>(digest), size)) + "'";
}

}  // namespace kd::test
