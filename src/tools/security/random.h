// Random strings. The secure functions draw from OpenSSL's CSPRNG and are meant for secrets
// (passwords, token keys, one-time codes); a failure of that source ends the process, since
// carrying on could hand out guessable secrets. The pseudorandom functions use a fast per-thread
// generator and are for identifiers that need no secrecy (handler ids, log ids).
// Every character is drawn uniformly from the alphabet (no modulo bias). Alphabets are byte
// strings; an empty alphabet gives an empty string. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::security {

inline constexpr std::string_view kDefaultRandomAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string RandomString(size_t length);
std::string RandomStringWithAlphabet(size_t length, std::string_view alphabet);

std::string PseudorandomString(size_t length);
std::string PseudorandomStringWithAlphabet(size_t length, std::string_view alphabet);

// Fills the buffer from the secure source (fatal on failure).
void RandomBytes(void* buffer, size_t size);

// A uniform draw from [0, bound) with the secure source; 0 when bound is 0.
uint64_t RandomBelow(uint64_t bound);

}  // namespace kd::security
