/*
 * Sends messages directly or through an optional hook, and checks addresses. While nobody has
 * called OnSend, on_send_ is null and Send goes straight to Deliver; afterwards Deliver runs as
 * the last step of the hook's chain.
 */
#include "tools/mailer/mailer.h"

namespace kd::mailer {

hook::Hook<SendEvent>& BaseMailer::OnSend() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees a fully built hook. The owner is tested again under the lock because another thread may
  // have created it meanwhile.
  if (auto* hook = on_send_.load(std::memory_order_acquire)) return *hook;
  std::lock_guard lock(on_send_mu_);
  if (!on_send_owner_) {
    on_send_owner_ = std::make_unique<hook::Hook<SendEvent>>();
    on_send_.store(on_send_owner_.get(), std::memory_order_release);
  }
  return *on_send_owner_;
}

Result<> BaseMailer::Send(const std::shared_ptr<Message>& message) {
  if (!message) return Fail("mailer: no message to send");
  auto* hook = on_send_.load(std::memory_order_acquire);
  if (hook == nullptr) return Deliver(*message);
  SendEvent event;
  event.message = message;
  return hook->Trigger(event, [this](SendEvent& e) -> Result<> {
    // A handler may have reset the message, so it is checked again.
    if (!e.message) return Fail("mailer: no message to send");
    return Deliver(*e.message);
  });
}

Result<> ValidateAddress(const std::string& email) {
  if (email.empty()) return Fail("mailer: empty mail address");
  for (unsigned char c : email) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"') {
      return Fail(
          "mailer: invalid mail address (it holds a space, a control or a delimiter "
          "character)");
    }
  }
  if (email.front() == '-') return Failf("mailer: invalid mail address \"{}\"", email);
  return {};
}

Result<> ValidateAddresses(const Message& message) {
  // An empty sender is accepted here; an empty recipient is not.
  if (!message.From.Email.empty()) {
    if (auto r = ValidateAddress(message.From.Email); !r) return r;
  }
  size_t recipients = 0;
  for (const auto* list : {&message.To, &message.Cc, &message.Bcc}) {
    for (const auto& a : *list) {
      if (auto r = ValidateAddress(a.Email); !r) return r;
      ++recipients;
    }
  }
  if (recipients == 0) return Fail("mailer: the message has no recipients");
  return {};
}

}  // namespace kd::mailer
