// What every record mail shares: the placeholders of a record, the layout around a resolved
// template body, and the send through the mail's hook.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/app/events.h"
#include "core/auth/auth_options.h"

namespace kd::core {
class Record;
}

namespace kd::mails {

// The body inside the mail layout: an XHTML 1.0 Strict document with the mail's style sheet.
std::string WrapInLayout(std::string_view body);

// & < > " ' as character references.
std::string EscapeHTML(std::string_view text);

// The given placeholders, then (unless already present) "{APP_NAME}" and "{APP_URL}" from the
// settings and "{RECORD:name}" for every field of the record's collection that is not hidden:
// the value as text, HTML-escaped except for autodate, date, bool and number fields.
std::map<std::string, std::string> RecordPlaceholders(const core::App& app,
                                                      const core::Record& record,
                                                      std::map<std::string, std::string> extra);

// Resolves the template, builds the message (from the settings' sender to the recipient), fires
// the hook with the application's mail client and the meta, and sends the message as the
// handlers left it in the final step. When the chain succeeds, *sent (if given) is the event's
// message as it was at the end.
Result<> SendRecordMail(const core::App& app, hook::TaggedHook<core::MailerRecordEvent> hook,
                        const std::shared_ptr<core::Record>& record,
                        const core::EmailTemplate& email_template, const std::string& recipient,
                        std::map<std::string, std::string> placeholders,
                        std::map<std::string, std::any> meta,
                        std::shared_ptr<mailer::Message>* sent = nullptr);

}  // namespace kd::mails
