// DNS messages in the wire format as multicast DNS uses them: building a question and reading the
// records of a packet.
//
// Reading trusts nothing in the packet: every length is checked against the bytes received, a
// compression pointer may only point backwards (so a name cannot loop) and only a bounded number
// of them is followed, and the packet size and record count have limits. A packet that breaks any
// rule fails as a whole; nothing is read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"

namespace kd::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;
// The top bit of the class: in a question it asks for a unicast answer, in a record it tells
// caches to drop older records of the name.
inline constexpr uint16_t kClassTopBit = 0x8000;
// The response bit of the header flags.
inline constexpr uint16_t kFlagResponse = 0x8000;

// Longest name in text form without the final dot, and longest label: fixed by the protocol.
inline constexpr size_t kMaxNameLength = 253;
inline constexpr size_t kMaxLabelLength = 63;

// Limits of the reader; the defaults suit mDNS, whose packets stay below 9000 bytes.
struct ParseLimits {
  // Larger packets are refused whole.
  size_t max_packet_size = 9000;
  // Compression pointers followed while reading one name.
  int max_pointer_hops = 16;
  // Questions and records of all sections together.
  size_t max_entries = 256;
};

struct Question {
  std::string name;  // text form with the final dot: "printer.local."
  uint16_t type = 0;
  uint16_t klass = 0;  // with the top bit as received
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;  // with the top bit as received
  uint32_t ttl = 0;
  std::string data;  // the record data as received

  // The address of an A record of class IN (4 bytes of data); nothing for any other record.
  std::optional<std::array<uint8_t, 4>> IPv4() const;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
};

// A query with one question. The name is taken as fully qualified whether or not it ends with a
// dot; it fails when a label is empty or longer than 63 bytes or the name longer than 253.
Result<std::string> EncodeQuestion(uint16_t id, std::string_view name, uint16_t type,
                                   uint16_t klass);

// The message in the packet. Names come out in text form with a final dot; a "." or "\" inside a
// label, and a byte outside printable ASCII, is escaped ("\.", "\\", "\DDD") so that a label
// cannot pass for two.
Result<Message> ParseMessage(std::string_view packet, const ParseLimits& limits = {});

}  // namespace kd::mdns
