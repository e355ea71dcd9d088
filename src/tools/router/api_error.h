// ApiError: the error that carries an HTTP answer (status, a message in sentence form, and the
// client-safe data). Code below the HTTP layer returns it when a failure has a status of its
// own (a refused delete is a 400, not a generic failure).
//
// An ApiError travels as the payload of a kd::Error whose text is the message. The error it was
// built from (the raw error) is kept as the cause: Is() sees through it (an ApiError made from a
// no-rows error Is() no-rows), and it is logged, but only its client-safe field errors reach the
// answer.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::router {

struct ApiError : ErrorPayload {
  boost::json::object Data;  // client-safe field errors; keys in lexical order
  std::string Message;
  int Status = 0;
  // What the error was built from: kept for logs and comparisons, never sent as it is.
  std::optional<kd::Error> Raw;

  // {"data":{...},"message":"...","status":N}
  std::string ToJSON() const;
};

// An error carrying an ApiError; an empty message becomes the status' reason phrase, and the
// message is put in sentence form. Data holds the client-safe field errors of raw.
kd::Error NewApiError(int status, std::string_view message, std::optional<kd::Error> raw = {});

// The constructors with their standard messages, used when the given one is empty.
kd::Error NewBadRequestError(std::string_view message = {}, std::optional<kd::Error> raw = {});
kd::Error NewUnauthorizedError(std::string_view message = {}, std::optional<kd::Error> raw = {});
kd::Error NewForbiddenError(std::string_view message = {}, std::optional<kd::Error> raw = {});
kd::Error NewNotFoundError(std::string_view message = {}, std::optional<kd::Error> raw = {});
kd::Error NewTooManyRequestsError(std::string_view message = {}, std::optional<kd::Error> raw = {});
kd::Error NewInternalServerError(std::string_view message = {}, std::optional<kd::Error> raw = {});

// "Unsupported Content-Type." (400)
const kd::Error& ErrUnsupportedContentType();
// "Invalid redirect status code." (500)
const kd::Error& ErrInvalidRedirectStatusCode();
// "File not found." (404)
const kd::Error& ErrFileNotFound();

// The ApiError of the error: its own (or one it wraps); a 404 for a no-rows or not-exist error;
// a 400 with the generic message for any other. The given error is the raw data of a new one.
ApiError ToApiError(const kd::Error& error);

// The client-safe data of an error: the field errors of the validation errors it carries, each
// as {"code","message"[,"params"]} (nested maps for grouped fields); an empty object otherwise.
boost::json::object SafeErrorData(const kd::Error& error);

}  // namespace kd::router
