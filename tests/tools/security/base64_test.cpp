#include "tools/security/base64.h"

#include <gtest/gtest.h>

namespace kd::security {
namespace {

using E = Base64Encoding;

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string data, std, raw_url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\xfb\xff", 3), "APv/", "APv_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std);
    EXPECT_EQ(Base64Encode(c.data, E::kRawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value_or("<error>"), c.data) << c.std;
    EXPECT_EQ(Base64Decode(c.raw_url, E::kRawURL).value_or("<error>"), c.data) << c.raw_url;
  }
  EXPECT_EQ(Base64Encode("\xfb\xff", E::kURL), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", E::kRawStd), "+/8");
  EXPECT_EQ(Base64Decode("-_8=", E::kURL).value_or("<error>"), "\xfb\xff");
  EXPECT_EQ(Base64Decode("+/8", E::kRawStd).value_or("<error>"), "\xfb\xff");
}

TEST(Base64Test, StrictDecoding) {
  struct Case {
    std::string_view text;
    E encoding;
  };
  const Case cases[] = {
      {"Zg", E::kStd},        // padding missing
      {"Zg=", E::kStd},       // padding short
      {"Zg===", E::kStd},     // padding long
      {"Z===", E::kStd},      // one data character
      {"Zh==", E::kStd},      // unused bits set
      {"Zm9=", E::kStd},      // unused bits set
      {"Zg=a", E::kStd},      // "=" inside
      {"Zm9v\n", E::kStd},    // line break
      {"Zm 9v", E::kStd},     // space
      {"-_8=", E::kStd},      // URL alphabet in standard text
      {"+/8", E::kRawURL},    // standard alphabet in URL text
      {"Zg==", E::kRawURL},   // padding where there is none
      {"Zm9vY", E::kRawURL},  // one trailing character
      {"Zm9vYh", E::kRawURL},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Base64Decode(c.text, c.encoding)) << c.text;
  }
}

}  // namespace
}  // namespace kd::security
