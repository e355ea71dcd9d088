// Splits lists such as field lists, sort and expand expressions into tokens. A token ends at a
// separator that is outside quotes ("...", '...', `...`) and outside parentheses; quotes and
// parentheses stay in the token. A backslash takes away the quoting or grouping role of the
// character after it (and is itself kept). Tokens are trimmed of white space (TAB, LF, VT, FF,
// CR, space, U+0085, U+00A0) other than the separators.
//
// Input is UTF-8; bytes are passed through unchanged. A tokenizer is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.h"

namespace kd::tokenizer {

struct Options {
  std::vector<char32_t> separators = {U','};
  bool keep_separator = false;      // append the separator that ended a token to it
  bool keep_empty_tokens = false;   // return tokens that are empty after trimming
  bool ignore_parenthesis = false;  // parentheses do not group
};

class Tokenizer {
 public:
  // Bytes read from a stream at a time.
  static constexpr size_t kBufferSize = 4096;

  // Reads the stream, which must outlive the tokenizer.
  explicit Tokenizer(std::istream& in, Options options = {});
  // Reads the text, which must outlive the tokenizer.
  explicit Tokenizer(std::string_view text, Options options = {});

  Tokenizer& Separators(std::vector<char32_t> separators);
  Tokenizer& KeepSeparator(bool keep);
  Tokenizer& KeepEmptyTokens(bool keep);
  Tokenizer& IgnoreParenthesis(bool ignore);

  // The next token, or nothing at the end of the input. Fails with "unbalanced parenthesis or
  // quoted expression: <token, quoted>" when the input ends inside quotes or parentheses.
  Result<std::optional<std::string>> Scan();

  // Every remaining token.
  Result<std::vector<std::string>> ScanAll();

 private:
  struct Char {
    char32_t code;  // kInvalidChar for bytes that are not well-formed UTF-8
    std::string_view bytes;
  };

  // Whether the input is exhausted; refills the buffer from the stream when needed.
  Result<bool> AtEnd();
  // The next character, or nothing at the end of the input. Its bytes stay valid until the next
  // read.
  Result<std::optional<Char>> Next();
  Result<std::string> ReadToken();
  bool IsSeparator(char32_t c) const;
  std::string_view Trim(std::string_view token) const;

  Options options_;
  std::istream* in_ = nullptr;  // null when reading a text
  std::string buffer_;          // holds what was read from the stream
  std::string_view data_;       // the text, or the filled part of buffer_
  size_t pos_ = 0;              // next byte of data_
  std::string pending_;         // a character split across two buffer fills
};

}  // namespace kd::tokenizer
