#include "mails/templates.h"

#include "core/app/mail_client.h"
#include "core/collections/collection.h"
#include "core/records/record.h"
#include "core/settings/settings.h"
#include "tools/mailer/mailer.h"

namespace kd::mails {

namespace {

constexpr std::string_view kLayoutHead =
    R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
<meta name="viewport" content="width=device-width, initial-scale=1.0" />
<style type="text/css">
  body, html {
    padding: 0;
    margin: 0;
    border: 0;
    color: #16161a;
    background: #fff;
    font-size: 14px;
    line-height: 20px;
    font-weight: normal;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  }
  body {
    padding: 20px 30px;
  }
  strong {
    font-weight: bold;
  }
  em, i {
    font-style: italic;
  }
  p {
    display: block;
    margin: 10px 0;
    font-family: inherit;
    font-size: inherit;
    line-height: inherit;
  }
  small {
    font-size: 12px;
    line-height: 16px;
  }
  hr {
    display: block;
    height: 1px;
    border: 0;
    width: 100%;
    background: #e1e6ea;
    margin: 10px 0;
  }
  a {
    color: inherit;
  }
  .hidden {
    display: none !important;
  }
  .btn {
    display: inline-block;
    vertical-align: top;
    border: 0;
    color: #fff !important;
    background: #16161a !important;
    text-decoration: none !important;
    font-family: inherit;
    font-size: 14px;
    font-weight: bold;
    line-height: 40px;
    width: auto;
    min-width: 150px;
    text-align: center;
    padding: 0 20px;
    margin: 5px 0;
    border-radius: 6px;
    box-sizing: border-box;
  }
</style>
</head>
<body>
)";

constexpr std::string_view kLayoutTail = "\n</body>\n</html>\n";

// Field types whose text is a number, a boolean or a date: nothing in it to escape.
bool IsUnescapedType(std::string_view type) {
  return type == "autodate" || type == "date" || type == "bool" || type == "number";
}

}  // namespace

std::string WrapInLayout(std::string_view body) {
  std::string out;
  out.reserve(kLayoutHead.size() + body.size() + kLayoutTail.size());
  out += kLayoutHead;
  out += body;
  out += kLayoutTail;
  return out;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> RecordPlaceholders(const core::App& app,
                                                      const core::Record& record,
                                                      std::map<std::string, std::string> extra) {
  if (const auto settings = app.Settings()) {
    extra.try_emplace("{APP_NAME}", settings->Meta.AppName);
    extra.try_emplace("{APP_URL}", settings->Meta.AppURL);
  }
  if (const auto& collection = record.Collection()) {
    for (const auto& field : collection->Fields.All()) {
      if (field->GetHidden()) continue;
      const std::string& name = field->GetName();
      std::string value = record.GetString(name);
      if (!IsUnescapedType(field->Type())) value = EscapeHTML(value);
      extra.try_emplace("{RECORD:" + name + "}", std::move(value));
    }
  }
  return extra;
}

Result<> SendRecordMail(const core::App& app, hook::TaggedHook<core::MailerRecordEvent> hook,
                        const std::shared_ptr<core::Record>& record,
                        const core::EmailTemplate& email_template, const std::string& recipient,
                        std::map<std::string, std::string> placeholders,
                        std::map<std::string, std::any> meta,
                        std::shared_ptr<mailer::Message>* sent) {
  if (!record) return Fail("missing record");
  auto [subject, body] =
      email_template.Resolve(RecordPlaceholders(app, *record, std::move(placeholders)));

  auto message = std::make_shared<mailer::Message>();
  if (const auto settings = app.Settings()) {
    message->From = {settings->Meta.SenderName, settings->Meta.SenderAddress};
  }
  message->To = {{"", recipient}};
  message->Subject = std::move(subject);
  message->HTML = WrapInLayout(body);

  core::MailerRecordEvent event{
      {{}, app, core::NewMailClient(app), message}, record, std::move(meta)};
  auto r = hook.Trigger(event, [](core::MailerRecordEvent& e) -> Result<> {
    if (!e.mailer) return Fail("missing mailer");
    return e.mailer->Send(e.message);
  });
  if (r && sent != nullptr) *sent = event.message;
  return r;
}

}  // namespace kd::mails
