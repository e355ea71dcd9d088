// ApiError: the error that carries an HTTP answer (status, a message in sentence form, and the
// client-safe data). Code below the HTTP layer returns it when a failure has a status of its
// own (a refused delete is a 400, not a generic failure).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/error.h"

namespace kd::router {

struct ApiError : ErrorPayload {
  int Status = 0;
  std::string Message;
  // What the error was built from: kept for logs and comparisons, never sent as it is.
  std::optional<kd::Error> Raw;
};

// The standard reason phrase of the status ("Not Found"), or "" for an unknown one.
std::string_view StatusText(int status);

// An error carrying an ApiError; an empty message becomes the status' reason phrase, and the
// message is put in sentence form.
kd::Error NewApiError(int status, std::string_view message, std::optional<kd::Error> raw = {});

kd::Error NewBadRequestError(std::string_view message, std::optional<kd::Error> raw = {});

}  // namespace kd::router
