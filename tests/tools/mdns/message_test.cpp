/*
 * Checks the DNS message encoder and parser on packets held in memory, without a network. Small
 * helpers append names, pointers, headers and record fields as raw bytes and check nothing, so
 * they can produce broken packets as easily as good ones. SampleResponse joins them into one valid
 * compressed response, which later tests parse, shorten byte by byte, overwrite and measure
 * against the parser's limits. Offsets in pointers count from the start of the packet, so adding
 * or moving bytes in a helper changes what the pointers refer to.
 */
#include "tools/mdns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd::mdns {
namespace {

// ---- packet building blocks

std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(v & 0xFFFF); }

// "a.b" -> 1 'a' 1 'b' 0
std::string WireName(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    // The length is cut to one byte and not checked, so names too long for the protocol can be
    // built for the tests that expect a refusal.
    out.push_back(static_cast<char>(dot - start));
    out.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

// The two top bits mark a pointer and the lower 14 hold the offset, so 12 becomes C0 0C and the
// furthest reach is 0x3FFF.
std::string Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }

// Six 16-bit fields make 12 bytes, which is why the first name of a packet sits at offset 12. The
// counts are taken as given and may disagree with what follows.
std::string Header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return U16(0) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}

// Everything in a record after its name, so that a caller can put a plain name or a pointer in
// front. The time to live is 120, and the data length is taken from the data.
std::string RecordTail(uint16_t type, uint16_t klass, std::string data) {
  return U16(type) + U16(klass) + U32(120) + U16(static_cast<uint16_t>(data.size())) + data;
}

std::string A(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// A response as responders send it: the question echoed, an A answer whose name points at the
// question's, an AAAA answer, and an A record for another name in the additional section whose
// name points into the middle of the first one.
std::string SampleResponse() {
  std::string p = Header(0x8400, 1, 2, 0, 1);
  p += WireName("printer.local") + U16(kTypeA) + U16(kClassIN);  // name at offset 12
  p += Pointer(12) + RecordTail(kTypeA, kClassIN | kClassTopBit, A(192, 168, 1, 20));
  p += Pointer(12) + RecordTail(kTypeAAAA, kClassIN, std::string(16, '\x01'));
  // Offset 12 holds the length 7 and 13 to 19 hold "printer", so 20 is the length byte of "local"
  // and the whole name reads nas.local.
  p += std::string("\x03nas") + Pointer(20) + RecordTail(kTypeA, kClassIN, A(10, 0, 0, 7));
  return p;
}

TEST(DnsMessageTest, EncodeQuestion) {
  struct Case {
    std::string name;
    std::string wire_name;  // empty: encoding fails
  };
  // The limits follow from the wire form. A label may have 63 bytes, and 253 characters take 255
  // bytes once the first length byte and the closing zero are added. A final dot is accepted, but
  // a name without a label is not.
  const std::vector<Case> cases = {
      {"printer.local", WireName("printer.local")},
      {"printer.local.", WireName("printer.local")},
      {"x", WireName("x")},
      {std::string(63, 'a') + ".local", WireName(std::string(63, 'a') + ".local")},
      {std::string(64, 'a') + ".local", ""},
      {"a..local", ""},
      {".local", ""},
      {"", ""},
      {".", ""},
      // 253 bytes is the longest name; 254 is refused.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       WireName(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                "." + std::string(61, 'd'))},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeQuestion(0x1234, c.name, kTypeA, kClassIN | kClassTopBit);
    if (c.wire_name.empty()) {
      EXPECT_FALSE(encoded);
      continue;
    }
    ASSERT_TRUE(encoded) << encoded.error().Message();
    // The class is written as a number here, unlike in the call above, so the test also fixes the
    // value the two constants combine to. Flags of 0 mean a query.
    std::string want = U16(0x1234) + U16(0) + U16(1) + U16(0) + U16(0) + U16(0) + c.wire_name +
                       U16(kTypeA) + U16(0x8001);
    EXPECT_EQ(*encoded, want);
  }
}

TEST(DnsMessageTest, QuestionReadsBack) {
  auto encoded = EncodeQuestion(7, "Printer.local", kTypeA, kClassIN | kClassTopBit);
  ASSERT_TRUE(encoded);
  auto message = ParseMessage(*encoded);
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(message->id, 7);
  EXPECT_FALSE(message->IsResponse());
  ASSERT_EQ(message->questions.size(), 1u);
  // Parsing keeps the case of the name and adds the final dot, so a caller that matches names must
  // handle both.
  EXPECT_EQ(message->questions[0].name, "Printer.local.");
  EXPECT_EQ(message->questions[0].type, kTypeA);
  EXPECT_EQ(message->questions[0].klass, 0x8001);
}

TEST(DnsMessageTest, ParsesResponseWithCompression) {
  auto message = ParseMessage(SampleResponse());
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_TRUE(message->IsResponse());
  ASSERT_EQ(message->answers.size(), 2u);
  ASSERT_EQ(message->additionals.size(), 1u);
  EXPECT_TRUE(message->authorities.empty());

  const Record& a = message->answers[0];
  EXPECT_EQ(a.name, "printer.local.");
  EXPECT_EQ(a.ttl, 120u);
  EXPECT_EQ(a.IPv4(), (std::array<uint8_t, 4>{192, 168, 1, 20}));  // cache-flush bit allowed
  EXPECT_EQ(message->answers[1].type, kTypeAAAA);
  // The result is empty rather than the first four of the 16 bytes.
  EXPECT_EQ(message->answers[1].IPv4(), std::nullopt);
  EXPECT_EQ(message->additionals[0].name, "nas.local.");
  EXPECT_EQ(message->additionals[0].IPv4(), (std::array<uint8_t, 4>{10, 0, 0, 7}));
}

TEST(DnsMessageTest, IPv4OnlyForFourByteARecordsOfClassIN) {
  struct Case {
    uint16_t type;
    uint16_t klass;
    std::string data;
    bool has_address;
  };
  const std::vector<Case> cases = {
      {kTypeA, kClassIN, A(1, 2, 3, 4), true},
      {kTypeA, kClassIN | kClassTopBit, A(1, 2, 3, 4), true},
      {kTypeA, 3, A(1, 2, 3, 4), false},  // class CH
      {kTypeA, kClassIN, "\x01\x02\x03", false},
      {kTypeA, kClassIN, A(1, 2, 3, 4) + "x", false},
      {kTypeAAAA, kClassIN, A(1, 2, 3, 4), false},
  };
  for (const Case& c : cases) {
    // The record is built directly, because IPv4() depends only on its fields. The last case has
    // four bytes and is refused for its type alone.
    Record record{"a.local.", c.type, c.klass, 0, c.data};
    EXPECT_EQ(record.IPv4().has_value(), c.has_address) << c.type << " " << c.klass;
  }
}

// The name takes 8 bytes: 3 a.b, then 2 with a backslash and the byte 1, then 0. The length is
// given because the literal ends in a zero byte, and the literal is split after \x03 because the a
// would be read as another hex digit. In the parsed name a dot or backslash inside a label gets a
// backslash, and the control byte becomes three digits.
TEST(DnsMessageTest, EscapesLabelBytesThatCouldMisleadMatching) {
  // One label "a.b" must not read as the two labels "a" and "b".
  std::string p = Header(0x8400, 0, 1, 0, 0) +
                  std::string(
                      "\x03"
                      "a.b\x02\\\x01\x00",
                      8) +
                  RecordTail(kTypeA, kClassIN, A(1, 1, 1, 1));
  auto message = ParseMessage(p);
  ASSERT_TRUE(message) << message.error().Message();
  EXPECT_EQ(message->answers[0].name, "a\\.b.\\\\\\001.");
}

TEST(DnsMessageTest, RefusesMalformedPackets) {
  struct Case {
    std::string what;
    std::string packet;
  };
  std::string q = WireName("a.local") + U16(kTypeA) + U16(kClassIN);
  // Some of the values sit right at an edge. A header of 11 bytes is one short. The length bytes
  // 0x41 and 0x81 have the top bits 01 and 10, which mean neither a plain label (00) nor a pointer
  // (11). Four labels of 63 bytes take 4 * 64 + 1 = 257 bytes on the wire, above the 255 allowed.
  const std::vector<Case> cases = {
      {"short header", std::string(11, '\0')},
      {"question missing", Header(0, 1, 0, 0, 0)},
      {"answer missing", Header(0x8400, 0, 1, 0, 0)},
      {"pointer to itself",
       Header(0x8400, 0, 1, 0, 0) + Pointer(12) + RecordTail(kTypeA, kClassIN, A(1, 2, 3, 4))},
      {"pointer forward", Header(0x8400, 0, 1, 0, 0) + Pointer(14) + WireName("a") +
                              RecordTail(kTypeA, kClassIN, A(1, 2, 3, 4))},
      {"two pointers in a loop",
       // offset 12: label "x" then a pointer to 17; offset 17: a pointer back to 12.
       Header(0x8400, 1, 0, 0, 0) + "\x01x" + Pointer(17) + "\x00" + Pointer(12)},
      {"pointer past the end", Header(0x8400, 0, 1, 0, 0) + q + Pointer(0x3FFF)},
      {"pointer cut in half", Header(0x8400, 1, 0, 0, 0) + "\xC0"},
      {"label type 01",
       Header(0x8400, 1, 0, 0, 0) + "\x41x" + std::string(1, '\0') + U16(1) + U16(1)},
      {"label type 10",
       Header(0x8400, 1, 0, 0, 0) + "\x81x" + std::string(1, '\0') + U16(1) + U16(1)},
      {"label past the end", Header(0x8400, 1, 0, 0, 0) + "\x05"
                                                          "ab"},
      {"record data past the end", Header(0x8400, 0, 1, 0, 0) + WireName("a.local") + U16(kTypeA) +
                                       U16(kClassIN) + U32(1) + U16(10) + A(1, 2, 3, 4)},
      {"name longer than 255 bytes",
       Header(0x8400, 1, 0, 0, 0) +
           WireName(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                    "." + std::string(63, 'd')) +
           U16(1) + U16(1)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseMessage(c.packet)) << c.what;
  }
}

TEST(DnsMessageTest, PointerChainsAreBoundedEvenWhenTheyGoBackwards) {
  // A chain of pointers, each to the one before it, ending at a name at offset 12.
  auto chain = [](int pointers) {
    std::string p = Header(0x8400, static_cast<uint16_t>(pointers + 1), 0, 0, 0);
    p += WireName("a") + U16(1) + U16(1);  // offset 12, 7 bytes
    size_t previous = 12;
    for (int i = 0; i < pointers; ++i) {
      size_t here = p.size();
      // Each of these questions takes 6 bytes, so the pointers sit at 19, 25, 31 and so on, and
      // each refers to the one before. None forms a loop or points forward, which leaves the hop
      // count as the only reason to refuse the packet.
      p += Pointer(static_cast<uint16_t>(previous)) + U16(1) + U16(1);
      previous = here;
    }
    return p;
  };
  ParseLimits limits;
  limits.max_pointer_hops = 4;
  // The last question's name takes as many hops as there are pointers.
  EXPECT_TRUE(ParseMessage(chain(4), limits));
  EXPECT_FALSE(ParseMessage(chain(5), limits));
  EXPECT_TRUE(ParseMessage(chain(16)));  // the default allows 16
  EXPECT_FALSE(ParseMessage(chain(17)));
}

TEST(DnsMessageTest, SizeAndEntryLimits) {
  std::string response = SampleResponse();
  ParseLimits limits;
  limits.max_packet_size = response.size();
  EXPECT_TRUE(ParseMessage(response, limits));
  // One byte below the packet's size is enough for a refusal, so the limit itself is still
  // allowed.
  limits.max_packet_size = response.size() - 1;
  EXPECT_FALSE(ParseMessage(response, limits));
  EXPECT_FALSE(ParseMessage(response + std::string(9000, '\0')));  // the default: 9000 bytes

  limits = {};
  // The limit applies to all sections together, not to each one.
  limits.max_entries = 4;  // 1 question, 3 records
  EXPECT_TRUE(ParseMessage(response, limits));
  limits.max_entries = 3;
  EXPECT_FALSE(ParseMessage(response, limits));
  // Counts far beyond the bytes fail on the limit before anything is read.
  EXPECT_FALSE(ParseMessage(Header(0x8400, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF)));
}

TEST(DnsMessageTest, EveryTruncationFails) {
  std::string response = SampleResponse();
  // If the full packet did not parse, the failures in the loop would prove nothing.
  ASSERT_TRUE(ParseMessage(response));
  // The last record's data ends the packet, so every cut, even of one byte, removes something that
  // the counts or lengths promise. Size 0 is included.
  for (size_t size = 0; size < response.size(); ++size) {
    EXPECT_FALSE(ParseMessage(std::string_view(response).substr(0, size))) << size;
  }
}

TEST(DnsMessageTest, CorruptingAnyByteNeverCrashes) {
  // Every byte set to a few hostile values: the parser must stay inside the packet (the sanitizer
  // builds check the reads); the results themselves do not matter.
  std::string response = SampleResponse();
  for (size_t i = 0; i < response.size(); ++i) {
    // Where a length byte is expected, 0x00 ends the name, 0x3F claims the longest label, 0x40 is
    // a reserved label type, and 0xC0 and 0xFF start a pointer.
    for (int value : {0x00, 0x3F, 0x40, 0xC0, 0xFF}) {
      // A fresh copy for each value keeps the damage to a single byte.
      std::string copy = response;
      copy[i] = static_cast<char>(value);
      (void)ParseMessage(copy);
    }
  }
}

}  // namespace
}  // namespace kd::mdns
