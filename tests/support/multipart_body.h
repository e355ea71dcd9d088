// A multipart/form-data body with the boundary "kdboundary", for tests that upload files.
#pragma once

#include <string>
#include <vector>

namespace kd::test {

inline constexpr char kMultipartType[] = "multipart/form-data; boundary=kdboundary";

struct FormPart {
  std::string name;
  std::string filename;  // empty: a plain value
  std::string content;
};

inline std::string Multipart(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--kdboundary\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--kdboundary--\r\n";
}

}  // namespace kd::test
