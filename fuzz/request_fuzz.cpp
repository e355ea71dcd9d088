// Whole requests through the application's router (the real middleware chain and handlers) on
// the fuzz application: path matching and percent-decoding, query and body parsing, filters,
// sorting, expansion and field picking as a guest, or as the seeded user "ann".
//
// An input is a request head and a body:
//   METHOD TARGET\n
//   Name: value\n      (any number; "Authorization: @user" stands for ann's token)
//   \n
//   body
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apis/router.h"
#include "fuzz_app.h"
#include "tools/http/body.h"
#include "tools/http/request.h"
#include "tools/http/response_writer.h"

namespace {

class DiscardingWriter final : public kd::http::ResponseWriter {
 public:
  kd::http::Headers& Header() override { return header_; }
  void WriteHeader(int) override {}
  kd::Result<> Write(std::string_view) override { return {}; }
  kd::Result<> Flush() override { return {}; }

 private:
  kd::http::Headers header_;
};

// Cuts the next line (without its "\n") off the front of the text.
std::string_view NextLine(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

bool IsToken(std::string_view text) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c >= 127 || kSeparators.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsFieldValue(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto router = kd::apis::NewRouter(kd::fuzz::FuzzApp());
  static const auto handler = *router->BuildMux();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view request_line = NextLine(text);
  const size_t space = request_line.find(' ');
  if (space == std::string_view::npos || !IsToken(request_line.substr(0, space))) return 0;
  auto r = std::make_unique<kd::http::Request>();
  r->method = std::string(request_line.substr(0, space));
  r->target = std::string(request_line.substr(space + 1));
  // The server refuses other targets.
  if (r->target.empty() || r->target[0] != '/' || !IsFieldValue(r->target) ||
      r->target.find(' ') != std::string::npos) {
    return 0;
  }
  const size_t query = r->target.find('?');
  r->path = r->target.substr(0, query);
  if (query != std::string::npos) r->raw_query = r->target.substr(query + 1);
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    const std::string_view name = line.substr(0, colon);
    if (!IsToken(name) || !IsFieldValue(value)) continue;  // the server's parser refuses these
    r->header.Add(name, value == "@user" ? std::string_view(kd::fuzz::UserToken()) : value);
  }
  r->content_length = static_cast<int64_t>(text.size());
  r->body = std::make_unique<kd::http::StringBody>(std::string(text));
  r->remote_addr = "127.0.0.1:50000";
  r->context = kd::Context::Background();
  DiscardingWriter writer;
  handler(writer, *r);
  return 0;
}
