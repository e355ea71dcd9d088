#include "tools/security/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <random>

#include "tools/logger/logger.h"

namespace kd::security {
namespace {

[[noreturn]] void SecureSourceFailed() {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  logger::Default().Error("the secure random source failed; stopping",
                          {{"error", std::string(reason)}});
  std::abort();
}

// Draws bytes and keeps those below the largest multiple of the alphabet size that fits in a
// byte, so each kept byte maps to a character with the same probability.
template <class FillBytes>
std::string ByteAlphabetString(size_t length, std::string_view alphabet, FillBytes fill) {
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % size;
  std::string out(length, '\0');
  std::array<unsigned char, 256> buffer;
  size_t filled = 0;
  while (filled < length) {
    // A little more than needed so that rejected bytes rarely cost another round.
    const size_t want = std::min(buffer.size(), length - filled + 16);
    fill(buffer.data(), want);
    for (size_t i = 0; i < want && filled < length; ++i) {
      if (buffer[i] < limit) out[filled++] = alphabet[buffer[i] % size];
    }
  }
  return out;
}

std::mt19937_64& PseudoEngine() {
  thread_local std::mt19937_64 engine = [] {
    std::array<uint32_t, 8> seed;
    RandomBytes(seed.data(), sizeof seed);
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  return engine;
}

}  // namespace

void RandomBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    if (RAND_bytes(bytes, chunk) != 1) SecureSourceFailed();
    bytes += chunk;
    size -= static_cast<size_t>(chunk);
  }
}

uint64_t RandomBelow(uint64_t bound) {
  if (bound <= 1) return 0;
  // Values below 2^64 mod bound would make the low results more likely.
  const uint64_t threshold = (0 - bound) % bound;
  uint64_t value;
  do {
    RandomBytes(&value, sizeof value);
  } while (value < threshold);
  return value % bound;
}

std::string RandomString(size_t length) {
  return RandomStringWithAlphabet(length, kDefaultRandomAlphabet);
}

std::string RandomStringWithAlphabet(size_t length, std::string_view alphabet) {
  if (alphabet.empty()) return {};
  if (alphabet.size() <= 256) {
    return ByteAlphabetString(length, alphabet,
                              [](unsigned char* data, size_t size) { RandomBytes(data, size); });
  }
  std::string out(length, '\0');
  for (char& c : out) c = alphabet[RandomBelow(alphabet.size())];
  return out;
}

std::string PseudorandomString(size_t length) {
  return PseudorandomStringWithAlphabet(length, kDefaultRandomAlphabet);
}

std::string PseudorandomStringWithAlphabet(size_t length, std::string_view alphabet) {
  if (alphabet.empty()) return {};
  std::mt19937_64& engine = PseudoEngine();
  // The standard distribution rejects out-of-range draws itself, so it has no modulo bias.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out(length, '\0');
  for (char& c : out) c = alphabet[pick(engine)];
  return out;
}

}  // namespace kd::security
