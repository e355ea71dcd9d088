// Sendmail: hands the message to the local sendmail program, found at /usr/sbin/sendmail,
// /usr/bin/sendmail or as "sendmail" on PATH.
//
// The program runs with the arguments "-t -i" (recipients read from the To header, a lone "."
// line is no end of input), so no address ever reaches its command line, and an address that
// starts with "-" is refused anyway. The message is a single text/html part (or the plain text
// when there is no HTML) with the Subject, From, Content-Type and To headers; Cc, Bcc,
// attachments and extra headers are not sent this way.
#pragma once

#include <string>
#include <vector>

#include "tools/mailer/mailer.h"

namespace kd::mailer {

class Sendmail : public BaseMailer {
 protected:
  Result<> Deliver(const Message& message) override;
};

// The message as the program reads it on its standard input (LF line ends).
std::string SendmailMessage(const Message& message);

// The first executable sendmail: the two fixed places, then PATH; "" when there is none.
std::string FindSendmail();

}  // namespace kd::mailer
