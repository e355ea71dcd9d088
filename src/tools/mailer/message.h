// A mail message as the mail clients send it, and the addresses it names.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kd::mailer {

struct Address {
  std::string Name;   // display name, may be empty
  std::string Email;  // the address itself

  // The header form: "Name <email>" (the name quoted or RFC 2047 encoded as it needs), or the
  // bare address without a name.
  std::string String() const;
};

// A readable stream of an attachment's content; read once, when the message is composed.
using Reader = std::shared_ptr<std::istream>;

struct Message {
  Address From;
  std::vector<Address> To;
  std::vector<Address> Bcc;
  std::vector<Address> Cc;
  std::string Subject;
  std::string HTML;
  std::string Text;  // when empty, the SMTP client derives it from HTML
  std::map<std::string, std::string> Headers;
  std::map<std::string, Reader> Attachments;        // file name -> content
  std::map<std::string, Reader> InlineAttachments;  // file name -> content (cid: file name)
};

}  // namespace kd::mailer
