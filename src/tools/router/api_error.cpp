/*
 * Builds the errors that carry an HTTP answer and converts other errors into that form. The named
 * constructors go through WithDefault to NewApiError, which fills the payload; ToApiError takes
 * the same path when an error holds no ApiError yet. The data of an answer comes from validation
 * errors alone, by way of SafeErrorData and the recursive ErrorsData, while the raw error stays in
 * the payload and ToJSON leaves it out.
 */
#include "tools/router/api_error.h"

#include <boost/json/value.hpp>
#include <memory>

#include "tools/http/status.h"
#include "tools/inflector/inflector.h"
#include "tools/router/json_encode.h"
#include "tools/validation/validation.h"

namespace kd::router {

namespace json = boost::json;

namespace {

json::object ErrorsData(const validation::Errors& errors) {
  // The entries map is ordered, so the keys come out in lexical order.
  json::object data;
  for (const auto& [name, entry] : errors.entries) {
    if (const auto* nested = std::get_if<std::shared_ptr<const validation::Errors>>(&entry)) {
      // A null group still gets its key, with an empty object; a set one is rendered by recursion,
      // so the JSON nests as deep as the groups do.
      data[name] = *nested ? ErrorsData(**nested) : json::object();
      continue;
    }
    const auto& field = std::get<validation::FieldError>(entry);
    json::object item;
    item["code"] = field.code;
    item["message"] = inflector::Sentenize(field.Rendered());
    if (!field.params.empty()) {
      json::object params;
      for (const auto& [k, v] : field.params) params[k] = v;
      item["params"] = std::move(params);
    }
    data[name] = std::move(item);
  }
  return data;
}

}  // namespace

json::object SafeErrorData(const kd::Error& error) {
  if (const auto* errors = error.As<validation::Errors>()) return ErrorsData(*errors);
  return {};
}

std::string ApiError::ToJSON() const {
  json::object o;
  o["data"] = Data;
  o["message"] = Message;
  o["status"] = Status;
  std::string out;
  AppendJSON(out, o);
  return out;
}

kd::Error NewApiError(int status, std::string_view message, std::optional<kd::Error> raw) {
  auto payload = std::make_shared<ApiError>();
  payload->Status = status;
  payload->Message = inflector::Sentenize(message.empty() ? http::StatusText(status) : message);
  // Must run before the return below, which moves raw away. The payload takes a copy of raw, and
  // the original becomes the cause of the new error.
  if (raw) payload->Data = SafeErrorData(*raw);
  payload->Raw = raw;
  std::string text = payload->Message;
  if (raw) return kd::Error::WithPayload(std::move(text), std::move(payload), std::move(*raw));
  return kd::Error::WithPayload(std::move(text), std::move(payload));
}

namespace {

kd::Error WithDefault(int status, std::string_view standard, std::string_view message,
                      std::optional<kd::Error> raw) {
  // The standard text has to be chosen here: an empty message passed on would make NewApiError use
  // the status text instead.
  return NewApiError(status, message.empty() ? standard : message, std::move(raw));
}

constexpr std::string_view kSomethingWentWrong =
    "Something went wrong while processing your request.";
constexpr std::string_view kNotFound = "The requested resource wasn't found.";

}  // namespace

kd::Error NewBadRequestError(std::string_view message, std::optional<kd::Error> raw) {
  return WithDefault(400, kSomethingWentWrong, message, std::move(raw));
}
kd::Error NewUnauthorizedError(std::string_view message, std::optional<kd::Error> raw) {
  return WithDefault(401, "Missing or invalid authentication.", message, std::move(raw));
}
kd::Error NewForbiddenError(std::string_view message, std::optional<kd::Error> raw) {
  return WithDefault(403, "You are not allowed to perform this request.", message, std::move(raw));
}
kd::Error NewNotFoundError(std::string_view message, std::optional<kd::Error> raw) {
  return WithDefault(404, kNotFound, message, std::move(raw));
}
kd::Error NewTooManyRequestsError(std::string_view message, std::optional<kd::Error> raw) {
  return WithDefault(429, "Too Many Requests.", message, std::move(raw));
}
kd::Error NewInternalServerError(std::string_view message, std::optional<kd::Error> raw) {
  return WithDefault(500, kSomethingWentWrong, message, std::move(raw));
}

const kd::Error& ErrUnsupportedContentType() {
  // Built on the first call and shared by reference afterwards; C++ makes the initialisation of a
  // local static thread-safe.
  static const kd::Error error = NewApiError(400, "Unsupported Content-Type");
  return error;
}
const kd::Error& ErrInvalidRedirectStatusCode() {
  static const kd::Error error = NewApiError(500, "Invalid redirect status code");
  return error;
}
const kd::Error& ErrFileNotFound() {
  static const kd::Error error = NewApiError(404, "File not found");
  return error;
}

ApiError ToApiError(const kd::Error& error) {
  // Checked first so that an existing status wins: a 400 built from a no-rows error also answers
  // Is(ErrNoRows()), and would otherwise turn into a 404.
  if (const auto* api = error.As<ApiError>()) return *api;
  const bool missing = error.Is(kd::ErrNoRows()) || error.Is(kd::ErrNotExist());
  kd::Error converted = missing ? NewNotFoundError({}, error) : NewBadRequestError({}, error);
  // As() points into the payload that converted holds, so the ApiError is returned as a copy.
  return *converted.As<ApiError>();
}

}  // namespace kd::router
