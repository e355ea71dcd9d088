/*
 * Encodes a single DNS question and parses received packets into a Message. ParseMessage walks the
 * packet once with a Reader, which holds the position and checks each read against the packet's
 * end: first the header, then the questions, then the three record sections in wire order. The
 * first failed read ends the parse, and the caller gets the error instead of a partial message.
 * Names come out as dotted text with a final dot, while record data stays raw until Record::IPv4
 * interprets it.
 */
#include "tools/mdns/message.h"

#include <fmt/format.h>

namespace kd::mdns {
namespace {

// Six 16-bit fields: id, flags and the four entry counts.
constexpr size_t kHeaderSize = 12;
// Longest name on the wire, length bytes and the root's zero included.
constexpr size_t kMaxWireNameLength = 255;

// DNS numbers go high byte first: 0x1234 is written as 0x12, 0x34.
void PutU16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A bounds-checked reading position in a packet.
class Reader {
 public:
  explicit Reader(std::string_view packet) : packet_(packet) {}

  size_t pos() const { return pos_; }

  Result<uint16_t> U16() {
    // pos_ never passes the end of the packet, so this subtraction cannot wrap; Bytes relies on
    // the same.
    if (packet_.size() - pos_ < 2) return Fail("dns: packet truncated");
    uint16_t value = static_cast<uint16_t>(Byte(pos_) << 8 | Byte(pos_ + 1));
    pos_ += 2;
    return value;
  }

  Result<uint32_t> U32() {
    auto high = U16();
    if (!high) return Fail(high.error());
    auto low = U16();
    if (!low) return Fail(low.error());
    return static_cast<uint32_t>(*high) << 16 | *low;
  }

  Result<std::string> Bytes(size_t count) {
    if (packet_.size() - pos_ < count) return Fail("dns: packet truncated");
    std::string bytes(packet_.substr(pos_, count));
    pos_ += count;
    return bytes;
  }

  // A name at the current position; the position moves past its first pointer or its end.
  Result<std::string> Name(const ParseLimits& limits) {
    std::string text;
    size_t wire_length = 1;  // the root's zero
    size_t cur = pos_;
    // Pointers must point before the start of the labels being read: each jump goes strictly
    // backwards, so a chain of them ends.
    size_t segment_start = pos_;
    bool jumped = false;
    int hops = 0;
    while (true) {
      if (cur >= packet_.size()) return Fail("dns: name truncated");
      uint8_t length = Byte(cur);
      // Two set top bits mark a two-byte pointer whose other 14 bits are an offset from the
      // packet's start: C0 0C points to 12, the first byte after the header.
      if ((length & 0xC0) == 0xC0) {
        if (cur + 1 >= packet_.size()) return Fail("dns: name truncated");
        size_t target = static_cast<size_t>(length & 0x3F) << 8 | Byte(cur + 1);
        // Only the first pointer moves the reader, to just behind its two bytes, because the
        // fields that follow the name continue there and not at the target.
        if (!jumped) pos_ = cur + 2;
        jumped = true;
        if (++hops > limits.max_pointer_hops) return Fail("dns: too many compression pointers");
        // Compared with the start of the current run of labels, not with cur, so a pointer into
        // the labels just read is refused as well.
        if (target >= segment_start) return Fail("dns: compression pointer does not point back");
        segment_start = target;
        cur = target;
        continue;
      }
      // The remaining two bit patterns, 01 and 10, are not plain labels; past this check length is
      // at most 63.
      if ((length & 0xC0) != 0) return Fail("dns: unknown label type");
      if (length == 0) {
        if (!jumped) pos_ = cur + 1;
        break;
      }
      if (packet_.size() - cur - 1 < length) return Fail("dns: label truncated");
      // Counts the expanded name, labels reached through pointers included: "foo.local." takes 1 +
      // 4 + 6 = 11 bytes.
      wire_length += 1 + length;
      if (wire_length > kMaxWireNameLength) return Fail("dns: name too long");
      AppendLabel(text, packet_.substr(cur + 1, length));
      cur += 1 + length;
    }
    // The root name has no labels, so no dot was appended.
    if (text.empty()) text = ".";
    return text;
  }

 private:
  uint8_t Byte(size_t at) const { return static_cast<uint8_t>(packet_[at]); }

  // Escapes bytes that would make the text ambiguous or unprintable. A dot inside a label becomes
  // "\.", which keeps it apart from the separators, and a space becomes "\032", its decimal value.
  static void AppendLabel(std::string& text, std::string_view label) {
    for (char c : label) {
      auto byte = static_cast<uint8_t>(c);
      if (c == '.' || c == '\\') {
        text.push_back('\\');
        text.push_back(c);
      } else if (byte <= 0x20 || byte >= 0x7F) {
        text += fmt::format("\\{:03d}", byte);
      } else {
        text.push_back(c);
      }
    }
    text.push_back('.');
  }

  std::string_view packet_;
  size_t pos_ = 0;
};

// Reads the fields in wire order. The data is taken by its length prefix without a look at the
// type, so records of unknown types are passed over correctly; a length of 0 gives empty data.
Result<Record> ReadRecord(Reader& reader, const ParseLimits& limits) {
  Record record;
  auto name = reader.Name(limits);
  if (!name) return Fail(name.error());
  record.name = std::move(*name);
  auto type = reader.U16();
  if (!type) return Fail(type.error());
  auto klass = reader.U16();
  if (!klass) return Fail(klass.error());
  auto ttl = reader.U32();
  if (!ttl) return Fail(ttl.error());
  auto length = reader.U16();
  if (!length) return Fail(length.error());
  auto data = reader.Bytes(*length);
  if (!data) return Fail(data.error());
  record.type = *type;
  record.klass = *klass;
  record.ttl = *ttl;
  record.data = std::move(*data);
  return record;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> Record::IPv4() const {
  // The class is compared without its top bit, which mDNS responders set on records that are
  // theirs alone. The size check also protects the fixed loop below.
  if (type != kTypeA || (klass & ~kClassTopBit) != kClassIN || data.size() != 4) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> address;
  for (size_t i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(data[i]);
  return address;
}

Result<std::string> EncodeQuestion(uint16_t id, std::string_view name, uint16_t type,
                                   uint16_t klass) {
  // Removes one final dot at most: "." becomes empty and fails, and "a.." still ends in an empty
  // label, which the loop refuses.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return Fail("dns: empty name");
  if (name.size() > kMaxNameLength) return Failf("dns: name longer than {} bytes", kMaxNameLength);
  std::string out;
  // The 6 covers the first length byte, the root's zero, type and class; the other length bytes
  // take the places of the dots. "foo.local" needs 12 + 9 + 6 = 27 bytes.
  out.reserve(kHeaderSize + name.size() + 6);
  PutU16(out, id);
  PutU16(out, 0);  // a standard query
  PutU16(out, 1);  // one question
  PutU16(out, 0);
  PutU16(out, 0);
  PutU16(out, 0);
  size_t start = 0;
  // The comparison includes the end so that a name ending in a dot yields one more, empty label
  // and is refused. For "foo.local" start goes 0, 4, 10 and the loop stops.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t length = dot - start;
    if (length == 0 || length > kMaxLabelLength) {
      return Failf("dns: label of {} bytes in {:?}", length, name);
    }
    out.push_back(static_cast<char>(length));
    out.append(name.substr(start, length));
    start = dot + 1;
  }
  out.push_back('\0');
  PutU16(out, type);
  PutU16(out, klass);
  return out;
}

Result<Message> ParseMessage(std::string_view packet, const ParseLimits& limits) {
  if (packet.size() > limits.max_packet_size) {
    return Failf("dns: packet of {} bytes exceeds {}", packet.size(), limits.max_packet_size);
  }
  Reader reader(packet);
  Message message;
  std::array<uint16_t, 6> header{};
  for (uint16_t& field : header) {
    auto value = reader.U16();
    if (!value) return Fail(value.error().Wrap("dns: header"));
    field = *value;
  }
  message.id = header[0];
  message.flags = header[1];
  // Added up as size_t, since four 16-bit counts can exceed 65535. The check comes before the
  // loops, so a header with huge counts costs no further work.
  size_t entries = size_t{header[2]} + header[3] + header[4] + header[5];
  if (entries > limits.max_entries) {
    return Failf("dns: {} entries exceed {}", entries, limits.max_entries);
  }
  // Questions carry just name, type and class, so ReadRecord does not fit them.
  for (uint16_t i = 0; i < header[2]; ++i) {
    Question question;
    auto name = reader.Name(limits);
    if (!name) return Fail(name.error());
    question.name = std::move(*name);
    auto type = reader.U16();
    if (!type) return Fail(type.error());
    auto klass = reader.U16();
    if (!klass) return Fail(klass.error());
    question.type = *type;
    question.klass = *klass;
    message.questions.push_back(std::move(question));
  }
  std::array<std::vector<Record>*, 3> sections = {&message.answers, &message.authorities,
                                                  &message.additionals};
  for (size_t s = 0; s < sections.size(); ++s) {
    // Counts 3 to 5 of the header belong to these sections in the same order, hence the offset by
    // s.
    for (uint16_t i = 0; i < header[3 + s]; ++i) {
      auto record = ReadRecord(reader, limits);
      if (!record) return Fail(record.error());
      sections[s]->push_back(std::move(*record));
    }
  }
  // Bytes after the last counted entry are ignored.
  return message;
}

}  // namespace kd::mdns
