#include "tools/security/encrypt.h"

#include <gtest/gtest.h>

#include "tools/security/base64.h"

namespace kd::security {
namespace {

constexpr std::string_view kKey32 = "0123456789abcdef0123456789abcdef";

TEST(EncryptTest, RoundTripForEachKeySize) {
  const std::string binary("\0\xff secret\n", 10);
  for (std::string_view key : {kKey32.substr(0, 16), kKey32.substr(0, 24), kKey32}) {
    for (const std::string& data : {std::string(), binary, std::string(5000, 'x')}) {
      auto sealed = Encrypt(data, key);
      ASSERT_TRUE(sealed) << sealed.error().Message();
      // nonce (12) + ciphertext + tag (16), padded standard Base64
      EXPECT_EQ(Base64Decode(*sealed)->size(), 12 + data.size() + 16);
      auto opened = Decrypt(*sealed, key);
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ(*opened, data);
    }
  }
  // A fresh nonce each time.
  EXPECT_NE(*Encrypt("same", kKey32), *Encrypt("same", kKey32));
}

// Made by an independent AES-GCM implementation with the nonce 00 01 .. 0b.
TEST(EncryptTest, DecryptsKnownText) {
  EXPECT_EQ(
      Decrypt("AAECAwQFBgcICQoLRoDXGKt58t/NvwPbBQJpT4ajcqZnB8Y+JTaMtdY=", kKey32).value_or(""),
      "keldra secret");
  auto empty = Decrypt("AAECAwQFBgcICQoLktErOnQP8+0KKKZ/rVw9dA==", kKey32.substr(0, 16));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, "");
}

TEST(EncryptTest, Failures) {
  const std::string sealed = *Encrypt("keldra secret", kKey32);
  const std::string raw = *Base64Decode(sealed);

  std::vector<std::pair<std::string, std::string>> cases = {
      // text, key
      {sealed, "0123456789abcdef0123456789abcdeF"},  // wrong key
      {sealed, std::string(kKey32.substr(0, 16))},   // a valid size, another key
      {sealed, ""},
      {sealed, std::string(kKey32.substr(0, 15))},
      {sealed, "0123456789abcdef0123456789abcdefx"},
      {"not base64!", std::string(kKey32)},
      {sealed.substr(0, sealed.size() - 1), std::string(kKey32)},
      {Base64Encode(raw.substr(0, 11)), std::string(kKey32)},  // shorter than a nonce
      {Base64Encode(raw.substr(0, 27)), std::string(kKey32)},  // no room for the tag
      {"", std::string(kKey32)},
  };
  // One flipped bit anywhere: nonce, ciphertext or tag.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, raw.size() - 17, raw.size() - 1}) {
    std::string tampered = raw;
    tampered[at] ^= 0x01;
    cases.emplace_back(Base64Encode(tampered), std::string(kKey32));
  }
  for (const auto& [text, key] : cases) {
    EXPECT_FALSE(Decrypt(text, key)) << text << " / " << key;
  }

  for (std::string_view key : {std::string_view(), kKey32.substr(0, 8), kKey32.substr(0, 31)}) {
    auto failed = Encrypt("data", key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(),
              "invalid key size " + std::to_string(key.size()) + ": want 16, 24 or 32 bytes");
  }
}

TEST(EncryptTest, TellsSealedTextFromPlainSecrets) {
  EXPECT_TRUE(LooksSealed(*Encrypt("x", kKey32)));
  EXPECT_TRUE(LooksSealed(*Encrypt(std::string(50, 's'), kKey32)));
  const std::string_view plain[] = {
      "",
      "aB3dE5fG7hJ9kL1mN3pQ5rS7tV9wX1yZ3aB5cD7eF9gH1jK3mN",  // 50 characters: not a multiple of 4
      "short000000000000000000000000000000=",  // too short for nonce, one byte and tag
      "with space and punctuation!! 0000000000000000000000000",
      "AAAA=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // padding inside
  };
  for (std::string_view text : plain) EXPECT_FALSE(LooksSealed(text)) << text;
}

}  // namespace
}  // namespace kd::security
