/*
 * Checks digests, keyed hashes and checksums against fixed expected values, then checks string
 * comparison on equal and unequal input. The cases are independent and share no state.
 */
#include "tools/security/hash.h"

#include <gtest/gtest.h>

namespace kd::security {
namespace {

TEST(HashTest, KnownVectors) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // PKCE S256 example verifier and challenge.
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // HMAC-SHA256 test case 2 of RFC 4231.
  EXPECT_EQ(HS256("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key and message are accepted, and the result is 32 raw bytes rather than 64 hex
  // digits.
  EXPECT_EQ(HMACSHA256("", "").size(), 32u);
  // The checksum is printed in decimal: 3421780262 is 0xCBF43926.
  EXPECT_EQ(CRC32Checksum("123456789"), "3421780262");
  EXPECT_EQ(CRC32Checksum(""), "0");
  EXPECT_EQ(CRC32Checksum("The quick brown fox jumps over the lazy dog"), "1095738169");
}

TEST(HashTest, EqualConstantTime) {
  EXPECT_TRUE(EqualConstantTime("", ""));
  EXPECT_TRUE(EqualConstantTime("secret", "secret"));
  EXPECT_FALSE(EqualConstantTime("secret", "secreT"));
  // A shared prefix is not enough: different lengths compare unequal.
  EXPECT_FALSE(EqualConstantTime("secret", "secret2"));
  EXPECT_FALSE(EqualConstantTime("", "a"));
}

}  // namespace
}  // namespace kd::security
