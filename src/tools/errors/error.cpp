/*
 * Builds errors as immutable nodes that hold a message, an optional identity or payload, and their
 * causes. Wrapping and joining make a new node around existing errors, so the causes stay
 * available to Is, which compares identities and never message text.
 */
#include "tools/errors/error.h"

namespace kd {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, {}})) {}

Error Error::Sentinel(std::string message) {
  // The address of this allocation is the identity, so two sentinels with equal messages remain
  // different errors.
  auto identity = std::make_shared<const char>('\0');
  return Error(std::make_shared<const Node>(Node{std::move(message), identity, nullptr, {}}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(payload), {}}));
}

Error Error::WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                         Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), nullptr, std::move(payload), {std::move(cause)}}));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error comes back unchanged, without an extra layer. An empty list gives an error with
  // an empty message and no causes.
  if (errors.size() == 1) return errors.front();
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) message += '\n';
    message += e.Message();
  }
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, std::move(errors)}));
}

Error Error::Wrap(std::string_view step) const {
  std::string message;
  message.reserve(step.size() + 2 + Message().size());
  message.append(step).append(": ").append(Message());
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, {*this}}));
}

// Unlike Wrap, the message is used as given and does not include the cause's text.
Error Error::Wrapped(std::string message, Error cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, {std::move(cause)}}));
}

const Error& ErrNoRows() {
  static const Error error = Error::Sentinel("sql: no rows in result set");
  return error;
}

const Error& ErrNotExist() {
  static const Error error = Error::Sentinel("file does not exist");
  return error;
}

bool Error::Is(const Error& sentinel) const {
  const auto& id = sentinel.node_->identity;
  // Without this check, a sentinel argument lacking an identity would match ordinary errors, whose
  // identities are null too.
  if (!id) return false;
  return Visit([&id](const Node& node) { return node.identity == id; });
}

}  // namespace kd
