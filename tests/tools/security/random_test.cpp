/*
 * Puts two random string generators through one set of parameterised tests, then checks the
 * default-alphabet shorthands and a bounded integer draw. The generators share a function
 * signature, so a plain function pointer serves as the test parameter. Random output can't be
 * compared with fixed text, so the tests look at lengths, character sets, counts and distinctness
 * over samples large enough that chance failures are negligible.
 */
#include "tools/security/random.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace kd::security {
namespace {

using Generator = std::string (*)(size_t, std::string_view);

class RandomStringTest : public testing::TestWithParam<Generator> {};

TEST_P(RandomStringTest, LengthAndAlphabet) {
  const Generator generate = GetParam();
  EXPECT_EQ(generate(0, kDefaultRandomAlphabet), "");
  EXPECT_EQ(generate(5, ""), "");
  EXPECT_EQ(generate(7, "x"), "xxxxxxx");

  const std::string drawn = generate(20000, kDefaultRandomAlphabet);
  ASSERT_EQ(drawn.size(), 20000u);
  const std::set<char> seen(drawn.begin(), drawn.end());
  // Every character of the alphabet turns up, and nothing else does.
  EXPECT_EQ(seen, std::set<char>(kDefaultRandomAlphabet.begin(), kDefaultRandomAlphabet.end()));
}

// With 129 characters, reducing a random byte modulo the size makes the first 127 characters
// twice as likely as the last two; a uniform draw gives each about 400 of 51600.
TEST_P(RandomStringTest, NoModuloBias) {
  // Characters 128 and 129 turn negative where char is signed, so the failure messages go through
  // unsigned char to print the real number.
  std::string alphabet;
  for (int c = 1; c <= 129; ++c) alphabet += static_cast<char>(c);
  const std::string drawn = GetParam()(129 * 400, alphabet);
  std::map<char, int> counts;
  for (char c : drawn) ++counts[c];
  ASSERT_EQ(counts.size(), 129u);
  for (const auto& [c, n] : counts) {
    // A modulo draw would give the last two characters about 51600/256 = 202 each and fail here;
    // the others would get about 403 and pass.
    EXPECT_GT(n, 300) << "character " << int(static_cast<unsigned char>(c));
    EXPECT_LT(n, 500) << "character " << int(static_cast<unsigned char>(c));
  }
}

TEST_P(RandomStringTest, ThreadsDrawDistinctStrings) {
  const Generator generate = GetParam();
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // The vector already has its final size, so the references stay valid, and a thread writes
    // only to its own element.
    threads.emplace_back([&result, generate] { result = generate(32, kDefaultRandomAlphabet); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(results.begin(), results.end()).size(), results.size());
}

INSTANTIATE_TEST_SUITE_P(Secure, RandomStringTest, testing::Values(&RandomStringWithAlphabet));
INSTANTIATE_TEST_SUITE_P(Pseudo, RandomStringTest,
                         testing::Values(&PseudorandomStringWithAlphabet));

TEST(RandomTest, DefaultAlphabetShorthands) {
  for (const std::string& s : {RandomString(40), PseudorandomString(40)}) {
    ASSERT_EQ(s.size(), 40u);
    EXPECT_EQ(s.find_first_not_of(kDefaultRandomAlphabet), std::string::npos) << s;
  }
  EXPECT_NE(RandomString(40), RandomString(40));
}

TEST(RandomTest, RandomBelowStaysInRange) {
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint64_t v = RandomBelow(3);
    ASSERT_LT(v, 3u);
    seen.insert(v);
  }
  // Missing one of three values in 200 fair draws has a chance of about (2/3)^200.
  EXPECT_EQ(seen.size(), 3u);
  // Near the top of the range, where rejection matters most.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  // With a bound of 2^63+1, nearly half of the 64-bit values lie past the last whole multiple of
  // the bound.
  for (int i = 0; i < 50; ++i) ASSERT_LT(RandomBelow(big), big);
}

}  // namespace
}  // namespace kd::security
