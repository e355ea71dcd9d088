// The one error type of the project and the Result<T> that carries it.
//
// An Error is a value: a message, an optional chain of causes (wrapping adds "step: cause"), an
// optional sentinel identity that Is() compares (no rows, database closed, server closed...), and
// an optional typed payload (validation errors, API errors) that As<T>() finds along the chain.
// Errors are immutable and cheap to copy; they are safe to share between threads.
#pragma once

#include <fmt/core.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kd {

// Base of the typed data an error can carry.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  explicit Error(std::string message);

  // A sentinel: an error with an identity of its own, so that Is() recognises it (and every
  // error that wraps it) whatever the message says.
  static Error Sentinel(std::string message);

  // An error that carries a typed payload; with a cause, Is() and As() also look into the cause.
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload);
  static Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                           Error cause);

  // Several errors as one ("a\nb"); Is() and As() look into each of them.
  static Error Join(std::vector<Error> errors);

  // "step: <this error>", with this error kept as the cause.
  Error Wrap(std::string_view step) const;

  // An error with a message of its own that keeps cause for Is and As.
  static Error Wrapped(std::string message, Error cause);

  const std::string& Message() const { return node_->message; }

  // Whether this error or one of its causes is the given sentinel.
  bool Is(const Error& sentinel) const;

  // The first payload of type T along the chain, or null.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    Visit([&found](const Node& node) {
      if (!found && node.payload) found = dynamic_cast<const T*>(node.payload.get());
      return found != nullptr;
    });
    return found;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const void> identity;
    std::shared_ptr<const ErrorPayload> payload;
    std::vector<Error> causes;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  // Calls visit on every node depth first until it returns true; returns whether one did.
  template <class F>
  bool Visit(F&& visit) const {
    if (visit(*node_)) return true;
    for (const Error& cause : node_->causes) {
      if (cause.Visit(visit)) return true;
    }
    return false;
  }

  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthands for returning failures: `return Fail("bad thing");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}

// The sentinels that several layers report and the HTTP layer maps to 404.
// "sql: no rows in result set": a query that had to find a row found none.
const Error& ErrNoRows();
// "file does not exist": a missing file, or a path refused as if it were missing.
const Error& ErrNotExist();

// Wraps the error of a failed result with the name of the step that failed.
inline std::unexpected<Error> Wrap(const Error& error, std::string_view step) {
  return std::unexpected<Error>(error.Wrap(step));
}

}  // namespace kd
