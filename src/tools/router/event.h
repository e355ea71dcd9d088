// Event: what the router hands to every middleware and route action of one request. It carries
// the request, the response writer, the link to the rest of the chain (Next) and a store of
// values scoped to the request, and offers the response methods and body binding.
//
// Thread safety: one event belongs to one request; the store is locked inside, so helpers that
// run beside the handler may read and write it. The response methods are for the handler's
// thread (the server's writer itself may be used from others, see http::ResponseWriter).
#pragma once

#include <any>
#include <boost/json/fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"
#include "tools/hook/event.h"
#include "tools/http/cookie.h"
#include "tools/http/request.h"
#include "tools/http/response_writer.h"
#include "tools/store/store.h"

namespace kd::http {
class FileSystem;
class MultipartForm;
struct FileHeader;
}  // namespace kd::http

namespace kd::router {

class Bindable;

// Bytes of a multipart body kept in memory; file content beyond spills to temporary files.
inline constexpr int64_t kDefaultMaxMemory = 32 << 20;

// "http: no such file": FindUploadedFiles found no file under the key.
const Error& ErrMissingFile();

class Event : public hook::Event {
 public:
  using StoreMap = store::Store<std::string, std::any>::Map;

  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  http::ResponseWriter* Response = nullptr;
  http::Request* Request = nullptr;

  // ---- response

  // "application/json" (unless a content type is set), the status, the JSON text with the
  // HTML-sensitive characters escaped and a line break. A 2xx answer to a request with a
  // "fields" query parameter carries only the picked fields.
  Result<> JSON(int status, const boost::json::value& data);
  // The same for a value already written as compact JSON text (records write theirs faster than
  // a value is built): escaped alike, and parsed only when fields are to be picked.
  Result<> JSONText(int status, std::string text);
  Result<> String(int status, std::string_view text);
  Result<> HTML(int status, std::string_view text);
  // "application/xml; charset=utf-8": the XML declaration line, then the given XML text.
  Result<> XML(int status, std::string_view xml);
  Result<> Blob(int status, std::string_view content_type, std::string_view bytes);
  // Always sets the content type, then copies the reader to the answer.
  Result<> Stream(int status, std::string_view content_type, http::Reader& reader);
  // Serves one file of the file system (a folder serves its "index.html"), with the content type
  // of its extension, Last-Modified, conditional requests and byte ranges.
  Result<> FileFS(const http::FileSystem& fs, std::string_view filename);
  Result<> NoContent(int status);
  // Status 300-399 only (else ErrInvalidRedirectStatusCode, nothing written).
  Result<> Redirect(int status, std::string_view url);

  bool Written() const;
  int Status() const;
  Result<> Flush();
  bool IsTLS() const;
  void SetCookie(const http::Cookie& cookie);
  // The address of the connection's peer, IPv6 written out in full; "invalid IP" when the
  // address cannot be read.
  std::string RemoteIP() const;

  // ---- request body

  // Binds the body by its content type: JSON (decoded; the body can be read again afterwards),
  // multipart and url-encoded forms (values with inferred types, "@jsonPayload" merged in);
  // any other type fails with ErrUnsupportedContentType. A body of declared length 0 binds
  // nothing. The parsed forms are kept, so binding twice gives the same result.
  Result<> BindBody(boost::json::object& dst);
  Result<> BindBody(Bindable& dst);

  // The uploaded files under the key (the multipart body is parsed on first use); ErrMissingFile
  // when there are none. Temporary files of the upload are removed when the event ends.
  Result<std::vector<std::shared_ptr<const http::FileHeader>>> FindUploadedFiles(
      std::string_view key);
  // The form keys that carry uploaded files, in key order (the multipart body is parsed on first
  // use).
  Result<std::vector<std::string>> UploadedFileKeys();

  // ---- request store

  std::any Get(const std::string& key) const { return owner_->store_.Get(key); }
  void Set(const std::string& key, std::any value) { owner_->store_.Set(key, std::move(value)); }
  StoreMap GetAll() const { return owner_->store_.GetAll(); }
  void SetAll(const StoreMap& values) { owner_->store_.Merge(values); }

  // ---- errors with the standard messages (used when message is empty)

  kd::Error BadRequestError(std::string_view message = {}, std::optional<kd::Error> raw = {});
  kd::Error UnauthorizedError(std::string_view message = {}, std::optional<kd::Error> raw = {});
  kd::Error ForbiddenError(std::string_view message = {}, std::optional<kd::Error> raw = {});
  kd::Error NotFoundError(std::string_view message = {}, std::optional<kd::Error> raw = {});
  kd::Error TooManyRequestsError(std::string_view message = {}, std::optional<kd::Error> raw = {});
  kd::Error InternalServerError(std::string_view message = {}, std::optional<kd::Error> raw = {});
  kd::Error Error(int status, std::string_view message = {}, std::optional<kd::Error> raw = {});

 protected:
  // Makes this event one more view of the request that other handles (the event of a hook fired
  // while handling it): the same request and response, and the same store and parsed body, so
  // what either sets the other sees. other must outlive this event.
  void ShareRequestOf(Event& other);

 private:
  Result<> WriteBody(int status, std::string_view content_type, std::string_view body);
  Result<const http::MultipartForm*> MultipartForm();
  // The text values of a multipart or url-encoded body, parsed once.
  Result<const http::FormValues*> BodyForm();
  template <class Dst>
  Result<> BindBodyInto(Dst& dst);
  Result<boost::json::value> DecodeJSONBody();

  // The event that owns the request's state: this one, or the one it shares the request of.
  Event* owner_ = this;
  store::Store<std::string, std::any> store_;
  std::unique_ptr<http::MultipartForm> multipart_;
  std::optional<http::FormValues> url_form_;
};

// Writes the error as the JSON error form unless the answer was written already; HEAD requests
// get the status only.
void ErrorHandler(http::ResponseWriter& w, const http::Request& r, const kd::Error& error);

}  // namespace kd::router
