// Mailer: what sends a Message. Both clients (SMTPClient, Sendmail) derive from BaseMailer, which
// gives them the optional send hook: OnSend() creates it on first use; once it exists, Send fires
// it and the actual sending is the chain's final step, so handlers may change or replace the
// message, or stop the send.
//
// Thread safety: Send may be called from several threads at once; each send opens its own
// connection or process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "tools/errors/error.h"
#include "tools/hook/hook.h"
#include "tools/mailer/message.h"

namespace kd::mailer {

class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Result<> Send(const std::shared_ptr<Message>& message) = 0;
};

struct SendEvent : hook::Event {
  std::shared_ptr<Message> message;
};

class BaseMailer : public Mailer, public std::enable_shared_from_this<BaseMailer> {
 public:
  // The send hook, created on first use.
  hook::Hook<SendEvent>& OnSend();

  Result<> Send(const std::shared_ptr<Message>& message) final;

 protected:
  // Sends the message as it is: the client's own work.
  virtual Result<> Deliver(const Message& message) = 0;

 private:
  std::mutex on_send_mu_;  // guards the creation of on_send_
  std::unique_ptr<hook::Hook<SendEvent>> on_send_owner_;
  std::atomic<hook::Hook<SendEvent>*> on_send_ = nullptr;
};

// Refuses an address that a mail client must not pass on: empty, with whitespace or control
// characters, with the characters that delimit addresses in headers (<>,;"), or starting with
// "-" (a program would read it as an option).
Result<> ValidateAddress(const std::string& email);
// Every address of the message (sender and recipients), and at least one recipient.
Result<> ValidateAddresses(const Message& message);

}  // namespace kd::mailer
