#include "tools/router/api_error.h"

#include <memory>

#include "tools/inflector/inflector.h"

namespace kd::router {

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

kd::Error NewApiError(int status, std::string_view message, std::optional<kd::Error> raw) {
  auto payload = std::make_shared<ApiError>();
  payload->Status = status;
  payload->Message = inflector::Sentenize(message.empty() ? StatusText(status) : message);
  payload->Raw = std::move(raw);
  std::string text = payload->Message;
  return kd::Error::WithPayload(std::move(text), std::move(payload));
}

kd::Error NewBadRequestError(std::string_view message, std::optional<kd::Error> raw) {
  return NewApiError(
      400, message.empty() ? "Something went wrong while processing your request." : message,
      std::move(raw));
}

}  // namespace kd::router
