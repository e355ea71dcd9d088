/*
 * Turns a handler's results into HTTP answers and a request's body into values, for one request.
 * Answers held whole in memory go through WriteBody, which settles the headers before the status
 * and the status before the body; Stream and FileFS send content piece by piece or hand it to the
 * file server code. Binding picks a decoder from the declared length and content type, then fills
 * a JSON map or a described structure. Parsed forms are kept on the event that owns the request,
 * and events sharing that request go to the owner for them. ErrorHandler turns an error into the
 * JSON answer as long as nothing was written yet.
 */
#include "tools/router/event.h"

#include <fmt/core.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tools/http/fs.h"
#include "tools/http/multipart.h"
#include "tools/http/serve_content.h"
#include "tools/picker/picker.h"
#include "tools/router/api_error.h"
#include "tools/router/binding.h"
#include "tools/router/ip.h"
#include "tools/router/json_encode.h"
#include "tools/router/response_writer.h"
#include "tools/strings/strings.h"
#include "tools/types/json_text.h"

namespace kd::router {

namespace json = boost::json;

namespace {

// Bytes of a url-encoded body that are read at most.
constexpr size_t kMaxFormBytes = 10 << 20;

}  // namespace

// Built on the first call and shared from then on, so callers compare against one and the same
// error.
const Error& ErrMissingFile() {
  static const kd::Error error = kd::Error::Sentinel("http: no such file");
  return error;
}

Event::Event() = default;
Event::~Event() = default;

void Event::ShareRequestOf(Event& other) {
  Response = other.Response;
  Request = other.Request;
  // Takes the other's owner, not the other itself: if B shares A and C shares B, C points straight
  // at A. Get and Set follow owner_ only one step, so pointing at B would reach B's own unused
  // store.
  owner_ = other.owner_;
}

// ---- response

Result<> Event::WriteBody(int status, std::string_view content_type, std::string_view body) {
  http::Headers& header = Response->Header();
  // A content type set earlier by the handler or a middleware wins over the default given here.
  if (!header.Has("Content-Type")) header.Set("Content-Type", content_type);
  Response->WriteHeader(status);
  return Response->Write(body);
}

Result<> Event::JSON(int status, const json::value& data) {
  std::string body;
  std::string_view fields = Request->QueryValue("fields");
  if (!fields.empty() && status >= 200 && status < 300) {
    // Picking changes the value in place and data is const, so it works on a copy.
    json::value picked = data;
    // Fails before any header or status is sent, so the caller can still answer with an error.
    if (auto r = picker::Pick(picked, fields); !r) return r;
    AppendJSON(body, picked);
  } else {
    AppendJSON(body, data);
  }
  body += '\n';
  return WriteBody(status, "application/json", body);
}

Result<> Event::JSONText(int status, std::string text) {
  if (!Request->QueryValue("fields").empty() && status >= 200 && status < 300) {
    auto value = types::ParseJSON(text);
    if (!value) return Fail(value.error());
    // JSON does the picking, escaping and line break itself, so the steps below must not run on
    // this path.
    return JSON(status, *value);
  }
  EscapeHTMLSensitive(text);
  text += '\n';
  return WriteBody(status, "application/json", text);
}

Result<> Event::String(int status, std::string_view text) {
  return WriteBody(status, "text/plain; charset=utf-8", text);
}

Result<> Event::HTML(int status, std::string_view text) {
  return WriteBody(status, "text/html; charset=utf-8", text);
}

Result<> Event::XML(int status, std::string_view xml) {
  // The declaration is always added, so the given text must not start with one of its own.
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  body += xml;
  return WriteBody(status, "application/xml; charset=utf-8", body);
}

Result<> Event::Blob(int status, std::string_view content_type, std::string_view bytes) {
  return WriteBody(status, content_type, bytes);
}

Result<> Event::Stream(int status, std::string_view content_type, http::Reader& reader) {
  Response->Header().Set("Content-Type", content_type);
  // The status goes out before the first read. A reader that fails later cannot change it; the
  // caller gets the error while the client keeps what was already sent.
  Response->WriteHeader(status);
  char buffer[32768];
  while (true) {
    auto n = reader.Read(buffer, sizeof buffer);
    if (!n) return Fail(n.error());
    // A read of zero bytes marks the end of the content.
    if (*n == 0) return {};
    if (auto r = Response->Write(std::string_view(buffer, *n)); !r) return r;
  }
}

Result<> Event::FileFS(const http::FileSystem& fs, std::string_view filename) {
  auto file = fs.Open(filename);
  // Whatever the reason a file cannot be opened or examined, the answer is the same 404 error.
  if (!file) return Fail(ErrFileNotFound());
  auto info = (*file)->Stat();
  if (!info) return Fail(ErrFileNotFound());
  if (info->is_dir) {
    // The root has three spellings, which all give "index.html"; a folder "docs" gives
    // "docs/index.html".
    std::string index = filename.empty() || filename == "." || filename == "/"
                            ? std::string("index.html")
                            : fmt::format("{}/index.html", filename);
    file = fs.Open(index);
    if (!file) return Fail(ErrFileNotFound());
    info = (*file)->Stat();
    // An "index.html" that is itself a folder counts as not found, so the lookup never goes deeper
    // than one level.
    if (!info || info->is_dir) return Fail(ErrFileNotFound());
  }
  return http::ServeContent(*Response, *Request, info->name, info->mod_time, **file);
}

Result<> Event::NoContent(int status) {
  Response->WriteHeader(status);
  return {};
}

Result<> Event::Redirect(int status, std::string_view url) {
  // Checked before any header is touched, so a refused status leaves the response as it was.
  if (status < 300 || status > 399) return Fail(ErrInvalidRedirectStatusCode());
  Response->Header().Set("Location", http::SanitizeHeaderValue(url));
  Response->WriteHeader(status);
  return {};
}

// An event without a response counts as not written, and its status below is 0.
bool Event::Written() const { return Response && router::Written(*Response); }

int Event::Status() const { return Response ? WrittenStatus(*Response) : 0; }

Result<> Event::Flush() { return Response->Flush(); }

bool Event::IsTLS() const { return Request->tls; }

void Event::SetCookie(const http::Cookie& cookie) {
  std::string value = cookie.String();
  // Added rather than set, so several cookies each keep their own header. A cookie that gives an
  // empty text is left out.
  if (!value.empty()) Response->Header().Add("Set-Cookie", value);
}

std::string Event::RemoteIP() const { return router::RemoteIP(Request->remote_addr); }

// ---- body

Result<json::value> Event::DecodeJSONBody() {
  auto text = http::ReadAll(*Request->body, std::numeric_limits<size_t>::max());
  if (!text) return Fail(text.error());
  boost::system::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec) return Fail(fmt::format("invalid JSON body: {}", ec.message()));
  // Reached only after a successful parse; it lets a second bind or a later handler read the same
  // body.
  Request->body->Reread();
  return value;
}

Result<const http::MultipartForm*> Event::MultipartForm() {
  // The body stream is consumed by parsing, so the owner parses it once and keeps the form. The
  // returned pointer is valid only as long as the owning event.
  if (owner_ != this) return owner_->MultipartForm();
  if (!multipart_) {
    http::MultipartLimits limits;
    limits.max_memory = kDefaultMaxMemory;
    auto form =
        http::ParseMultipartForm(*Request->body, Request->header.Get("Content-Type"), limits);
    if (!form) return Fail(form.error());
    multipart_ = std::move(*form);
  }
  return multipart_.get();
}

Result<const http::FormValues*> Event::BodyForm() {
  if (owner_ != this) return owner_->BodyForm();
  // Text values come from the same parsed form as the uploaded files, so binding and file lookup
  // work in either order.
  if (strings::HasPrefixFoldASCII(Request->header.Get("Content-Type"), "multipart/form-data")) {
    auto form = MultipartForm();
    if (!form) return Fail(form.error());
    return &(*form)->value;
  }
  if (!url_form_) {
    auto text = http::ReadAll(*Request->body, kMaxFormBytes);
    if (!text) return Fail(text.error());
    auto [values, error] = http::ParseQuery(*text);
    if (error) return Fail(*error);
    // Stored only once fully parsed, so a failure never leaves a partial form to be reused.
    url_form_ = std::move(values);
  }
  return &*url_form_;
}

namespace {

enum class BodyKind { kNone, kJSON, kForm, kXML, kUnsupported };

BodyKind KindOf(const http::Request& r) {
  // Tested before the type, so an empty body binds nothing even when its content type is
  // unsupported.
  if (r.content_length == 0) return BodyKind::kNone;
  std::string_view type = r.header.Get("Content-Type");
  // Matching by prefix accepts parameters, as in "application/json; charset=utf-8", and ignores
  // case.
  if (strings::HasPrefixFoldASCII(type, "application/json")) return BodyKind::kJSON;
  if (strings::HasPrefixFoldASCII(type, "multipart/form-data") ||
      strings::HasPrefixFoldASCII(type, "application/x-www-form-urlencoded")) {
    return BodyKind::kForm;
  }
  if (strings::HasPrefixFoldASCII(type, "text/xml") ||
      strings::HasPrefixFoldASCII(type, "application/xml")) {
    return BodyKind::kXML;
  }
  return BodyKind::kUnsupported;
}

}  // namespace

namespace {

// A decoded JSON body into the destination: a map takes the object's keys (null binds nothing),
// a structure binds what it knows.
Result<> BindJSONValue(json::value value, json::object& dst) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Fail("invalid JSON body: expected an object");
  // Keys are replaced whole, not merged: {"a":{"x":1}} bound with {"a":{"y":2}} ends as
  // {"a":{"y":2}}. Keys missing from the body stay.
  for (auto& [key, v] : value.get_object()) dst[key] = std::move(v);
  return {};
}

Result<> BindJSONValue(json::value value, Bindable& dst) { return dst.BindJSON(value); }

}  // namespace

// Both BindBody overloads share this choice by body kind; the type of dst then selects the
// matching BindJSONValue and UnmarshalRequestData.
template <class Dst>
Result<> Event::BindBodyInto(Dst& dst) {
  switch (KindOf(*Request)) {
    case BodyKind::kNone:
      return {};
    case BodyKind::kJSON: {
      auto value = DecodeJSONBody();
      if (!value) return Fail(value.error());
      return BindJSONValue(std::move(*value), dst);
    }
    case BodyKind::kForm: {
      auto form = BodyForm();
      if (!form) return Fail(form.error());
      return UnmarshalRequestData(**form, dst);
    }
    case BodyKind::kXML:  // an XML document has no faithful map form, and no binder reads it
    case BodyKind::kUnsupported:
      break;
  }
  return Fail(ErrUnsupportedContentType());
}

Result<> Event::BindBody(json::object& dst) { return BindBodyInto(dst); }

Result<> Event::BindBody(Bindable& dst) { return BindBodyInto(dst); }

Result<std::vector<std::shared_ptr<const http::FileHeader>>> Event::FindUploadedFiles(
    std::string_view key) {
  auto form = MultipartForm();
  if (!form) return Fail(form.error());
  auto it = (*form)->file.find(key);
  // A key with an empty file list is treated like a missing key; UploadedFileKeys leaves such keys
  // out to agree with this.
  if (it == (*form)->file.end() || it->second.empty()) return Fail(ErrMissingFile());
  return std::vector<std::shared_ptr<const http::FileHeader>>(it->second.begin(), it->second.end());
}

Result<std::vector<std::string>> Event::UploadedFileKeys() {
  auto form = MultipartForm();
  if (!form) return Fail(form.error());
  std::vector<std::string> keys;
  for (const auto& [key, files] : (*form)->file) {
    if (!files.empty()) keys.push_back(key);
  }
  return keys;
}

// ---- errors

kd::Error Event::BadRequestError(std::string_view message, std::optional<kd::Error> raw) {
  // This and the wrappers below only build an error; nothing is sent until ErrorHandler gets it.
  return NewBadRequestError(message, std::move(raw));
}
kd::Error Event::UnauthorizedError(std::string_view message, std::optional<kd::Error> raw) {
  return NewUnauthorizedError(message, std::move(raw));
}
kd::Error Event::ForbiddenError(std::string_view message, std::optional<kd::Error> raw) {
  return NewForbiddenError(message, std::move(raw));
}
kd::Error Event::NotFoundError(std::string_view message, std::optional<kd::Error> raw) {
  return NewNotFoundError(message, std::move(raw));
}
kd::Error Event::TooManyRequestsError(std::string_view message, std::optional<kd::Error> raw) {
  return NewTooManyRequestsError(message, std::move(raw));
}
kd::Error Event::InternalServerError(std::string_view message, std::optional<kd::Error> raw) {
  return NewInternalServerError(message, std::move(raw));
}
kd::Error Event::Error(int status, std::string_view message, std::optional<kd::Error> raw) {
  return NewApiError(status, message, std::move(raw));
}

// ---- error answer

void ErrorHandler(http::ResponseWriter& w, const http::Request& r, const kd::Error& error) {
  // A started answer cannot be replaced, so the error is not sent after it.
  if (Written(w)) return;
  http::Headers& header = w.Header();
  if (!header.Has("Content-Type")) header.Set("Content-Type", "application/json");
  // Supplies a status for every error: a no-rows error gives 404, one without a status of its own
  // 400.
  ApiError api = ToApiError(error);
  w.WriteHeader(api.Status);
  if (r.method == "HEAD") return;
  std::string body = api.ToJSON();
  body += '\n';
  // A client that went away is no fault of the server's.
  if (auto written = w.Write(body); !written && !r.ContextOrBackground()->Done()) {
    fmt::print(stderr, "failed to write the error response: {}\n", written.error().Message());
  }
}

}  // namespace kd::router
