/*
 * Draws random strings that match a regular expression. Parser turns the pattern into a tree of
 * Nodes, FindUnsupported and Cost refuse trees that cannot be generated or would grow too large,
 * and Generate walks the tree, appending to one output string. Accepted trees are cached by
 * pattern text and are read-only from then on, so those checks run once per cached tree.
 * Randomness comes from a SecureDraws object that lives for a single call. Generate relies on the
 * checks having run before it.
 */
#include "tools/security/random_regex.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "tools/security/random.h"
#include "tools/store/store.h"

namespace kd::security {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kSurrogateLo = 0xD800;
constexpr char32_t kSurrogateHi = 0xDFFF;
// Limits one count. Nested counts multiply, which is what kMaxWork is there to bound.
constexpr int kMaxRepeatCount = 1000;
constexpr int kMaxNesting = 200;  // keeps the recursive parse within ~200 KiB of stack
constexpr int kOpenRepeat = 6;    // the upper bound of "*", "+" and "{n,}"
constexpr uint64_t kMaxWork = uint64_t{1} << 20;  // output bytes plus nodes visited

struct Range {
  char32_t lo;
  char32_t hi;
};
using Ranges = std::vector<Range>;

struct Node;
using NodePtr = std::unique_ptr<Node>;

// One operator of the pattern, owning its operands. The op decides which of the other fields carry
// meaning; Parser fills them in and nothing changes them once the tree is cached.
struct Node {
  explicit Node(RegexOp o) : op(o) {}
  RegexOp op;
  std::string literal;         // kLiteral, as UTF-8
  Ranges ranges;               // kCharClass: sorted, disjoint, without surrogates
  std::vector<uint64_t> ends;  // kCharClass: ends[i] is the count of code points in ranges[0..i]
  std::vector<NodePtr> subs;   // one for the repetitions and kCapture; the parts otherwise
  int min = 0;                 // kRepeat
  int max = 0;                 // kRepeat; -1 when open
};

NodePtr MakeNode(RegexOp op, NodePtr sub = nullptr) {
  auto node = std::make_unique<Node>(op);
  if (sub) node->subs.push_back(std::move(sub));
  return node;
}

// The caller passes a valid code point; nothing is checked here. U+00E9 takes the second branch:
// 0xE9 >> 6 is 3, giving 0xC3, and the low six bits, 0x29, give 0xA9. The shifts bind tighter than
// the "|".
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A class node; an empty class can match nothing.
NodePtr ClassNode(Ranges ranges) {
  if (ranges.empty()) return MakeNode(RegexOp::kNoMatch);
  NodePtr node = MakeNode(RegexOp::kCharClass);
  uint64_t total = 0;
  // For [0-9a-f] the running totals are 10 and 16. AppendFromClass searches them to turn one
  // number into a code point, which needs the ranges to be disjoint, or shared characters would
  // count twice.
  for (const Range& r : ranges) {
    total += uint64_t{r.hi} - r.lo + 1;
    node->ends.push_back(total);
  }
  node->ranges = std::move(ranges);
  return node;
}

bool IsSurrogate(char32_t c) { return c >= kSurrogateLo && c <= kSurrogateHi; }

// Decodes one code point at pos and moves past it; nothing on invalid UTF-8 (overlong forms and
// surrogates included).
std::optional<char32_t> DecodeRune(std::string_view s, size_t& pos) {
  // The caller makes sure that pos is inside the text. On failure pos stays where it was.
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length;
  char32_t c;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > s.size()) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (next & 0x3F);
  }
  // The bytes C0 80 decode to 0, which is below the 0x80 that a two-byte form must reach, so this
  // overlong form is refused. E2 82 AC gives 0x20AC, above 0x800, and passes.
  if (c < smallest || c > kMaxRune || IsSurrogate(c)) return std::nullopt;
  pos += length;
  return c;
}

// Sorts and merges the ranges and cuts the surrogates out (they have no UTF-8 form).
Ranges Normalize(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.lo < b.lo; });
  Ranges merged;
  for (const Range& r : ranges) {
    // The + 1 also joins neighbours that only touch: a-c and d-f become a-f. Since the ranges are
    // sorted by their start, comparing with the last merged one is enough.
    if (!merged.empty() && r.lo <= merged.back().hi + 1) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  Ranges out;
  for (const Range& r : merged) {
    if (r.hi < kSurrogateLo || r.lo > kSurrogateHi) {
      out.push_back(r);
      continue;
    }
    // A range may stick out on both sides of the surrogates: 0xD000 to 0xE000 leaves 0xD000 to
    // 0xD7FF and 0xE000 alone.
    if (r.lo < kSurrogateLo) out.push_back({r.lo, kSurrogateLo - 1});
    if (r.hi > kSurrogateHi) out.push_back({kSurrogateHi + 1, r.hi});
  }
  return out;
}

// The complement of normalized ranges over all code points.
Ranges Negate(const Ranges& ranges) {
  Ranges out;
  // The first code point not yet dealt with. For the digits the loop emits 0 to "/", then next
  // stands at ":" and the rest is added after the loop.
  char32_t next = 0;
  for (const Range& r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  // A last range that ends at kMaxRune leaves next one above it, and nothing is added.
  if (next <= kMaxRune) out.push_back({next, kMaxRune});
  // The gaps between ranges can span the surrogates, so they have to be cut out again.
  return Normalize(std::move(out));
}

// Adds the other case of the ASCII letters in the ranges.
void AddFolded(Ranges& ranges) {
  // The count is taken before the loop, so ranges added below are not folded again. Each range is
  // copied because push_back may move the vector's storage.
  const size_t count = ranges.size();
  for (size_t i = 0; i < count; ++i) {
    const Range r = ranges[i];
    char32_t lo = std::max<char32_t>(r.lo, 'a');
    char32_t hi = std::min<char32_t>(r.hi, 'z');
    // In ASCII the two cases lie 32 apart. A range may touch both: X-c covers a-c, which adds A-C,
    // and X-Z, which adds x-z.
    if (lo <= hi) ranges.push_back({lo - 32, hi - 32});
    lo = std::max<char32_t>(r.lo, 'A');
    hi = std::min<char32_t>(r.hi, 'Z');
    if (lo <= hi) ranges.push_back({lo + 32, hi + 32});
  }
}

bool IsPerlClass(char c) { return std::string_view("dDwWsS").find(c) != std::string_view::npos; }

// Callers ask IsPerlClass first, so the default branch stands for "w". Setting bit 0x20 lowers the
// letter for the choice of set, and an upper-case letter then gives the complement. Unlike the
// POSIX "space" class, \s leaves out the vertical tab.
Ranges PerlClass(char c) {
  Ranges ranges;
  switch (c | 0x20) {
    case 'd':
      ranges = {{'0', '9'}};
      break;
    case 's':
      ranges = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
      break;
    default:
      ranges = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  }
  return c >= 'A' && c <= 'Z' ? Negate(ranges) : ranges;
}

// Takes the name between "[:" and ":]", with a leading "^" for the complement. The table's ranges
// are written sorted and disjoint, as Negate requires. An unknown name gives nothing, which
// ParseClass reports as an error.
std::optional<Ranges> PosixClass(std::string_view name) {
  struct Entry {
    std::string_view name;
    Ranges ranges;
  };
  static const Entry kClasses[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  const bool negated = name.starts_with('^');
  if (negated) name.remove_prefix(1);
  for (const Entry& entry : kClasses) {
    if (entry.name == name) return negated ? Negate(entry.ranges) : entry.ranges;
  }
  return std::nullopt;
}

std::unexpected<Error> SyntaxError(std::string_view what, std::string_view fragment = {}) {
  if (fragment.empty()) return Failf("invalid pattern: {}", what);
  return Failf("invalid pattern: {}: `{}`", what, fragment);
}

// A recursive-descent parser of the pattern into a tree of Nodes. Nesting is bounded by
// kMaxNesting, so the recursion depth is too.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  Result<NodePtr> Parse() {
    auto tree = ParseAlternate(0);
    // ParseAlternate stops at the end or at a ")". No group is open at this level, so a ")" left
    // over has no partner: "a)b" is reported with the fragment "a)".
    if (tree && !AtEnd()) return SyntaxError("unexpected )", p_.substr(0, pos_ + 1));
    return tree;
  }

 private:
  struct Flags {
    bool fold_case = false;   // i
    bool multi_line = false;  // m: ^ and $ at line breaks
    bool dot_nl = false;      // s: . matches a line break
  };

  // The counts of a "{...}" operator and the bytes it takes up, braces included: "{2,5}" has
  // length 5.
  struct RepeatSpec {
    int min;
    int max;  // -1 when open
    size_t length;
  };

  bool AtEnd() const { return pos_ >= p_.size(); }
  // Gives a zero byte past the end, so looking ahead needs no bounds check. A real zero byte in
  // the pattern looks the same, which is why callers also test AtEnd or the position where it
  // matters.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : '\0'; }
  bool LookingAt(std::string_view s) const { return p_.substr(pos_).starts_with(s); }

  static NodePtr Literal(char32_t c) {
    NodePtr node = MakeNode(RegexOp::kLiteral);
    AppendUtf8(node->literal, c);
    return node;
  }

  // Appends an item to a concatenation; neighbouring literals become one.
  static void Push(std::vector<NodePtr>& items, NodePtr node) {
    // The merge joins whole literals, so a repetition has to be applied to a node before it is
    // pushed.
    if (node->op == RegexOp::kLiteral && !items.empty() && items.back()->op == RegexOp::kLiteral) {
      items.back()->literal += node->literal;
      return;
    }
    items.push_back(std::move(node));
  }

  // Parses branches separated by "|" and leaves a closing ")" for the caller. A single branch is
  // returned as it is, without an alternation around it.
  Result<NodePtr> ParseAlternate(int depth) {
    std::vector<NodePtr> branches;
    while (true) {
      auto branch = ParseConcat(depth);
      if (!branch) return branch;
      branches.push_back(std::move(*branch));
      if (AtEnd() || Peek() != '|') break;
      ++pos_;
    }
    if (branches.size() == 1) return std::move(branches.front());
    NodePtr node = MakeNode(RegexOp::kAlternate);
    node->subs = std::move(branches);
    return node;
  }

  Result<NodePtr> ParseConcat(int depth) {
    std::vector<NodePtr> items;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      // An operator at the start of an item has nothing to repeat, as in "*a" or "a|+". A "{" that
      // forms no valid count is not an operator and goes on to ParseAtom as a literal.
      if (AtRepeatOperator()) {
        return SyntaxError("missing argument to repetition operator", p_.substr(pos_, 1));
      }
      NodePtr node;
      if (LookingAt("\\Q")) {
        // Quoted text; a repetition after it applies to its last character only.
        std::vector<char32_t> runes;
        if (auto quoted = ParseQuoted(runes); !quoted) return Fail(quoted.error());
        if (runes.empty()) continue;
        // In "\Qab\E+" the "a" is pushed here and the "b" becomes the node, so the plus repeats
        // only "b".
        for (size_t i = 0; i + 1 < runes.size(); ++i) Push(items, Literal(runes[i]));
        node = Literal(runes.back());
      } else {
        auto atom = ParseAtom(depth);
        if (!atom) return atom;
        if (!*atom) continue;  // a flag group matches nothing itself
        node = std::move(*atom);
      }
      // Runs before Push: in "ab*" the star wraps "b" alone. Pushing first would merge the two
      // letters into "ab" and repeat both.
      if (auto repeated = ApplyRepeat(node); !repeated) return Fail(repeated.error());
      Push(items, std::move(node));
    }
    // An empty branch, as in "a|" or "()", and a pattern of nothing but flag groups end up here.
    // FindUnsupported refuses the node later.
    if (items.empty()) return MakeNode(RegexOp::kEmptyMatch);
    if (items.size() == 1) return std::move(items.front());
    NodePtr node = MakeNode(RegexOp::kConcat);
    node->subs = std::move(items);
    return node;
  }

  Result<void> ParseQuoted(std::vector<char32_t>& runes) {
    pos_ += 2;
    // Without a closing "\E" the quoted text runs to the end of the pattern.
    const size_t end = std::min(p_.find("\\E", pos_), p_.size());
    while (pos_ < end) {
      auto rune = DecodeRune(p_, pos_);
      if (!rune || pos_ > end) return SyntaxError("invalid UTF-8");
      runes.push_back(*rune);
    }
    pos_ = std::min(end + 2, p_.size());
    return {};
  }

  bool AtRepeatOperator() const {
    if (AtEnd()) return false;
    const char c = Peek();
    if (c == '*' || c == '+' || c == '?') return true;
    if (c != '{') return false;
    auto spec = ScanRepeat();
    // An error counts as an operator too: a count out of bounds must be reported, not read as
    // literal text.
    return !spec || spec->has_value();
  }

  // A counted repetition at pos_: nothing when the text is no such operator ("{" is then a
  // literal), an error when it is one with a count out of bounds.
  Result<std::optional<RepeatSpec>> ScanRepeat() const {
    size_t i = pos_ + 1;
    auto number = [&](int& out) {
      const size_t begin = i;
      int value = 0;
      for (; i < p_.size() && p_[i] >= '0' && p_[i] <= '9'; ++i) {
        // Digits stop being added once the value is above the limit, so a long run of them cannot
        // overflow the int; 99999 stays at 9999, which is still refused below.
        if (value <= kMaxRepeatCount) value = value * 10 + (p_[i] - '0');
      }
      out = value;
      return i > begin;
    };
    int min = 0;
    int max = 0;
    // Texts such as "{,5}", "{x}" and an unclosed "{3" are no counted repetition and give nothing.
    if (!number(min) || i >= p_.size()) return std::nullopt;
    if (p_[i] == ',') {
      ++i;
      if (i < p_.size() && p_[i] == '}') {
        max = -1;
      } else if (!number(max)) {
        return std::nullopt;
      }
    } else {
      max = min;
    }
    if (i >= p_.size() || p_[i] != '}') return std::nullopt;
    const size_t length = i + 1 - pos_;
    // Refuses "{1001}" and "{5,2}". An open upper bound is -1 and must skip the comparison with
    // min.
    if (min > kMaxRepeatCount || max > kMaxRepeatCount || (max != -1 && max < min)) {
      return SyntaxError("invalid repeat count", p_.substr(pos_, length));
    }
    return RepeatSpec{min, max, length};
  }

  // Wraps the node in the repetition that follows it, if there is one, and moves past the
  // operator. With no operator, or with a literal "{", the node and the position stay as they are.
  Result<void> ApplyRepeat(NodePtr& node) {
    if (AtEnd()) return {};
    const size_t start = pos_;
    NodePtr wrapped;
    switch (Peek()) {
      case '*':
        wrapped = MakeNode(RegexOp::kStar, std::move(node));
        ++pos_;
        break;
      case '+':
        wrapped = MakeNode(RegexOp::kPlus, std::move(node));
        ++pos_;
        break;
      case '?':
        wrapped = MakeNode(RegexOp::kQuest, std::move(node));
        ++pos_;
        break;
      case '{': {
        auto spec = ScanRepeat();
        if (!spec) return Fail(spec.error());
        if (!*spec) return {};
        wrapped = MakeNode(RegexOp::kRepeat, std::move(node));
        wrapped->min = (*spec)->min;
        wrapped->max = (*spec)->max;
        // ScanRepeat only looks and leaves pos_ alone, so the whole operator is skipped here.
        pos_ += (*spec)->length;
        break;
      }
      default:
        return {};
    }
    if (!AtEnd() && Peek() == '?') ++pos_;  // non-greedy: the same strings match
    // A second operator straight after the first is refused, as in "a**" or "a{2}{3}". A group
    // makes the nesting explicit: "(a{2}){3}" is accepted.
    if (AtRepeatOperator()) {
      return SyntaxError("invalid nested repetition operator", p_.substr(start, pos_ + 1 - start));
    }
    node = std::move(wrapped);
    return {};
  }

  // One atom; a null node for a flag group such as "(?i)".
  Result<NodePtr> ParseAtom(int depth) {
    switch (Peek()) {
      case '(':
        return ParseGroup(depth);
      case '[':
        return ParseClass();
      case '.':
        ++pos_;
        return MakeNode(flags_.dot_nl ? RegexOp::kAnyChar : RegexOp::kAnyCharNotNL);
      case '^':
        ++pos_;
        return MakeNode(flags_.multi_line ? RegexOp::kBeginLine : RegexOp::kBeginText);
      case '$':
        ++pos_;
        return MakeNode(flags_.multi_line ? RegexOp::kEndLine : RegexOp::kEndText);
      case '\\':
        return ParseEscapeAtom();
      default: {
        auto rune = DecodeRune(p_, pos_);
        if (!rune) return SyntaxError("invalid UTF-8");
        // The literal keeps its case even under the "i" flag, since the text as written still
        // matches. The flag widens classes only.
        return Literal(*rune);
      }
    }
  }

  // Handles escapes outside brackets: first those that stand for a position or a set, then single
  // characters through ParseEscapeRune. Within brackets that method is called directly, so "\b" is
  // a word boundary here and an invalid escape there.
  Result<NodePtr> ParseEscapeAtom() {
    switch (Peek(1)) {
      case 'A':
        pos_ += 2;
        return MakeNode(RegexOp::kBeginText);
      case 'z':
        pos_ += 2;
        return MakeNode(RegexOp::kEndText);
      case 'b':
        pos_ += 2;
        return MakeNode(RegexOp::kWordBoundary);
      case 'B':
        pos_ += 2;
        return MakeNode(RegexOp::kNoWordBoundary);
      case 'p':
      case 'P':
        return SyntaxError("Unicode classes are not supported", p_.substr(pos_, 3));
      default:
        if (pos_ + 1 < p_.size() && IsPerlClass(Peek(1))) {
          pos_ += 2;
          return ClassNode(PerlClass(p_[pos_ - 1]));
        }
    }
    auto rune = ParseEscapeRune();
    if (!rune) return Fail(rune.error());
    return Literal(*rune);
  }

  // The character of the escape at pos_ (a backslash).
  Result<char32_t> ParseEscapeRune() {
    const size_t start = pos_++;
    if (AtEnd()) return SyntaxError("trailing backslash at end of expression");
    auto is_octal = [this] { return !AtEnd() && Peek() >= '0' && Peek() <= '7'; };
    auto hex_value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const char c = p_[pos_++];
    char32_t value = 0;
    switch (c) {
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // A lone digit would be a backreference, which has no place here.
        if (!is_octal()) break;
        [[fallthrough]];
      case '0':
        value = c - '0';
        // Takes up to three octal digits, the first included: "\101" gives 1, then 8, then 65, the
        // letter "A".
        for (int i = 1; i < 3 && is_octal(); ++i) value = value * 8 + (p_[pos_++] - '0');
        return value;
      case 'x':
        if (Peek() == '{') {
          ++pos_;
          size_t digits = 0;
          for (; !AtEnd() && hex_value(Peek()) >= 0; ++pos_, ++digits) {
            value = value * 16 + hex_value(Peek());
            // Stops at the first value above the last code point, long before 32 bits could
            // overflow, however many digits follow.
            if (value > kMaxRune) break;
          }
          if (digits == 0 || value > kMaxRune || IsSurrogate(value) || Peek() != '}') {
            // With no closing brace the search gives npos, and the minimum moves pos_ to the end
            // of the pattern.
            pos_ = std::min(p_.find('}', pos_), p_.size() - 1) + 1;  // quote the whole escape
            break;
          }
          ++pos_;
          return value;
        }
        // Needs two hexadecimal digits. Past the end Peek gives a zero byte, which is no digit, so
        // "\x4" at the end of a pattern is refused.
        if (hex_value(Peek()) < 0 || hex_value(Peek(1)) < 0) break;
        value = hex_value(Peek()) * 16 + hex_value(Peek(1));
        pos_ += 2;
        return value;
      case 'a':
        return '\a';
      case 'f':
        return '\f';
      case 't':
        return '\t';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 'v':
        return '\v';
      default:
        // Any escaped ASCII punctuation stands for itself.
        if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
          return static_cast<char32_t>(c);
        }
    }
    return SyntaxError("invalid escape sequence",
                       p_.substr(start, std::min(pos_, p_.size()) - start));
  }

  // Collects the members of a bracket expression as ranges, possibly overlapping and in any order,
  // and leaves the tidying to Normalize at the end.
  Result<NodePtr> ParseClass() {
    const size_t start = pos_++;
    const bool negated = !AtEnd() && Peek() == '^';
    if (negated) ++pos_;
    Ranges ranges;
    for (bool first = true;; first = false) {
      if (AtEnd()) return SyntaxError("missing closing ]", p_.substr(start));
      // A "]" in first place is an ordinary member: "[]a]" holds "]" and "a". The same goes for
      // one right after "[^".
      if (Peek() == ']' && !first) {
        ++pos_;
        break;
      }
      if (LookingAt("[:")) {
        const size_t end = p_.find(":]", pos_ + 2);
        // Without a closing ":]" the "[" is taken as a plain member below.
        if (end != std::string_view::npos) {
          const std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
          auto posix = PosixClass(name);
          if (!posix) {
            return SyntaxError("invalid character class range", p_.substr(pos_, end + 2 - pos_));
          }
          ranges.insert(ranges.end(), posix->begin(), posix->end());
          pos_ = end + 2;
          continue;
        }
      }
      if (Peek() == '\\' && (Peek(1) == 'p' || Peek(1) == 'P')) {
        return SyntaxError("Unicode classes are not supported", p_.substr(pos_, 3));
      }
      if (Peek() == '\\' && pos_ + 1 < p_.size() && IsPerlClass(Peek(1))) {
        const Ranges perl = PerlClass(Peek(1));
        ranges.insert(ranges.end(), perl.begin(), perl.end());
        pos_ += 2;
        continue;
      }
      const size_t range_start = pos_;
      auto lo = ParseClassRune();
      if (!lo) return Fail(lo.error());
      char32_t hi = *lo;
      // A "-" right before the closing bracket is a member, not a range: "[a-]" holds "a" and "-".
      if (Peek() == '-' && pos_ + 1 < p_.size() && Peek(1) != ']') {
        ++pos_;
        if (Peek() == '\\' && pos_ + 1 < p_.size() && IsPerlClass(Peek(1))) {
          return SyntaxError("invalid character class range",
                             p_.substr(range_start, pos_ + 2 - range_start));
        }
        auto upper = ParseClassRune();
        if (!upper) return Fail(upper.error());
        hi = *upper;
        if (hi < *lo) {
          return SyntaxError("invalid character class range",
                             p_.substr(range_start, pos_ - range_start));
        }
      }
      ranges.push_back({*lo, hi});
    }
    // Folding comes before the complement, so that under the "i" flag "[^a]" excludes "A" as well.
    // Normalize follows because Negate and ClassNode need sorted, disjoint ranges.
    if (flags_.fold_case) AddFolded(ranges);
    ranges = Normalize(std::move(ranges));
    // A complement may be empty, as for "[^\d\D]"; ClassNode then gives kNoMatch, and the pattern
    // is refused later.
    return ClassNode(negated ? Negate(ranges) : std::move(ranges));
  }

  Result<char32_t> ParseClassRune() {
    if (Peek() == '\\') return ParseEscapeRune();
    auto rune = DecodeRune(p_, pos_);
    if (!rune) return SyntaxError("invalid UTF-8");
    return *rune;
  }

  Result<NodePtr> ParseGroup(int depth) {
    // Each open group adds one round of recursion, here and in the later walks of the tree, so
    // this check bounds their depth too.
    if (depth >= kMaxNesting) return SyntaxError("expression nests too deeply");
    const size_t start = pos_++;
    bool capture = true;
    Flags inner = flags_;
    if (Peek() == '?') {
      // Lookbehinds, "(?<=" and "(?<!", also begin with "?<". They are kept out of this branch and
      // refused by ParseFlags.
      if (LookingAt("?P<") || (LookingAt("?<") && !LookingAt("?<=") && !LookingAt("?<!"))) {
        pos_ += LookingAt("?P<") ? 3 : 2;
        const size_t end = p_.find('>', pos_);
        if (end == std::string_view::npos) {
          return SyntaxError("invalid named capture", p_.substr(start));
        }
        const std::string_view name = p_.substr(pos_, end - pos_);
        const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
        if (!valid) return SyntaxError("invalid named capture", p_.substr(start, end + 1 - start));
        // Names are kept only to refuse duplicates; the tree does not hold them.
        if (!names_.emplace(name).second) {
          return SyntaxError("duplicate capture group name", name);
        }
        pos_ = end + 1;
      } else {
        auto flags = ParseFlags(start);
        if (!flags) return Fail(flags.error());
        // ParseFlags has already changed flags_ here. Returning before the save and restore below
        // lets the change last until the enclosing group ends.
        if (!*flags) return NodePtr();
        capture = false;
        inner = **flags;
      }
    }
    const Flags outer = flags_;
    flags_ = inner;
    auto body = ParseAlternate(depth + 1);
    // Undoes flag changes made inside the group: in "(a(?i)[b])[c]" the flag applies to "[b]" but
    // not to "[c]".
    flags_ = outer;
    if (!body) return body;
    if (AtEnd()) return SyntaxError("missing closing )", p_.substr(start));
    ++pos_;
    // The body is a single node either way, so a repetition after the group covers all of it:
    // "(?:ab)*" wraps the literal "ab".
    if (!capture) return body;
    return MakeNode(RegexOp::kCapture, std::move(*body));
  }

  // The flags of "(?flags)" or "(?flags:" at pos_ (the "?"). "(?flags)" changes the flags of the
  // rest of the enclosing group and gives nothing; "(?flags:" gives the flags of the new group.
  Result<std::optional<Flags>> ParseFlags(size_t start) {
    ++pos_;
    Flags flags = flags_;
    bool negated = false;
    bool saw_flag = false;
    while (!AtEnd()) {
      const char c = p_[pos_++];
      // In the cases below, "continue" goes on to the next letter, while "break" leaves the
      // switch, then the loop, and ends in the syntax error.
      switch (c) {
        case 'i':
          flags.fold_case = !negated;
          saw_flag = true;
          continue;
        case 'm':
          flags.multi_line = !negated;
          saw_flag = true;
          continue;
        case 's':
          flags.dot_nl = !negated;
          saw_flag = true;
          continue;
        case 'U':  // ungreedy: the same strings match
          saw_flag = true;
          continue;
        case '-':
          if (negated) break;
          negated = true;
          // Cleared so that a minus needs a flag of its own after it: "(?i-s:" is accepted,
          // "(?i-)" is refused.
          saw_flag = false;
          continue;
        case ')':
        case ':':
          if (negated && !saw_flag) break;
          if (c == ':') return flags;
          flags_ = flags;
          return std::nullopt;
        default:
          break;
      }
      break;
    }
    return SyntaxError("invalid or unsupported Perl syntax",
                       p_.substr(start, std::min(pos_, p_.size()) - start));
  }

  std::string_view p_;
  size_t pos_ = 0;
  Flags flags_;
  // The names of the groups seen so far. The transparent comparator allows lookups by string_view.
  std::set<std::string, std::less<>> names_;
};

// The first node in pattern order that cannot be generated, if any.
std::optional<RegexOp> FindUnsupported(const Node& node) {
  switch (node.op) {
    case RegexOp::kLiteral:
    case RegexOp::kCharClass:
    case RegexOp::kAnyCharNotNL:
    case RegexOp::kAnyChar:
      return std::nullopt;
    case RegexOp::kCapture:
    case RegexOp::kStar:
    case RegexOp::kPlus:
    case RegexOp::kQuest:
    case RegexOp::kRepeat:
    case RegexOp::kConcat:
    case RegexOp::kAlternate:
      for (const NodePtr& sub : node.subs) {
        if (auto found = FindUnsupported(*sub)) return found;
      }
      return std::nullopt;
    default:
      return node.op;
  }
}

// Capping each result keeps later sums and products small, so nested repetitions cannot wrap
// around to a low cost.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return std::min(a + b, kMaxWork + 1); }
uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  // Dividing first tells whether the product would pass the cap, without computing it.
  return b != 0 && a > (kMaxWork + 1) / b ? kMaxWork + 1 : std::min(a * b, kMaxWork + 1);
}

// The second number can be below the first: "{8,}" gives 8 and 6. Cost takes the larger one, and
// Generate raises the second to the first.
std::pair<int, int> RepeatBounds(const Node& node) {
  switch (node.op) {
    case RegexOp::kStar:
      return {0, kOpenRepeat};
    case RegexOp::kPlus:
      return {1, kOpenRepeat};
    case RegexOp::kQuest:
      return {0, 1};
    default:
      return {node.min, node.max < 0 ? kOpenRepeat : node.max};
  }
}

// An upper bound of the work of generating: the nodes visited plus the bytes written, capped
// just above kMaxWork.
uint64_t Cost(const Node& node) {
  switch (node.op) {
    case RegexOp::kLiteral:
      return SaturatingAdd(1, node.literal.size());
    case RegexOp::kStar:
    case RegexOp::kPlus:
    case RegexOp::kQuest:
    case RegexOp::kRepeat: {
      const auto [lo, hi] = RepeatBounds(node);
      return SaturatingAdd(
          1, SaturatingMul(Cost(*node.subs.front()), static_cast<uint64_t>(std::max(lo, hi))));
    }
    case RegexOp::kCapture:
    case RegexOp::kConcat: {
      uint64_t total = 1;
      for (const NodePtr& sub : node.subs) total = SaturatingAdd(total, Cost(*sub));
      return total;
    }
    case RegexOp::kAlternate: {
      // Generate follows one branch, so the most expensive one bounds the cost.
      uint64_t most = 0;
      for (const NodePtr& sub : node.subs) most = std::max(most, Cost(*sub));
      return SaturatingAdd(1, most);
    }
    default:
      return 5;  // a visit and at most four bytes of UTF-8
  }
}

// Uniform draws for one string from OpenSSL's CSPRNG, taken a buffer at a time: a call to the
// source costs far more than the few bytes a draw needs. The buffer belongs to one call, so no
// drawn bytes outlive it or are shared with a forked process.
class SecureDraws {
 public:
  SecureDraws() = default;
  // Not copyable: a copy would hand out the same random bytes a second time.
  SecureDraws(const SecureDraws&) = delete;
  SecureDraws& operator=(const SecureDraws&) = delete;
  // OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away.
  ~SecureDraws() { OPENSSL_cleanse(buffer_.data(), buffer_.size()); }

  // A uniform draw from [0, bound); 0 when bound is 0 or 1.
  uint64_t Below(uint64_t bound) {
    if (bound <= 1) return 0;
    // As few bytes as hold the bound: a draw costs about one byte for the common small classes.
    size_t width = 1;
    while (width < 8 && bound > uint64_t{1} << (8 * width)) ++width;
    // Values below 2^(8 * width) mod bound would make the low results more likely.
    const uint64_t threshold =
        width == 8 ? (0 - bound) % bound : (uint64_t{1} << (8 * width)) % bound;
    // For a bound of 62 the width is 1 and the threshold 256 % 62 = 8. The 248 values from 8 to
    // 255 are kept, four for each result. A bound of 256 has a threshold of 0 and rejects nothing.
    uint64_t value;
    do {
      value = Take(width);
    } while (value < threshold);
    return value % bound;
  }

 private:
  uint64_t Take(size_t width) {
    // Bytes left over are discarded when they are fewer than asked for. A width is at most 8, so a
    // fresh buffer holds enough.
    if (pos_ + width > buffer_.size()) {
      RandomBytes(buffer_.data(), buffer_.size());
      pos_ = 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | buffer_[pos_++];
    return value;
  }

  // Refilled as needed: a short id takes a few dozen bytes, and every refill is a call into the
  // secure source that costs about as much as the bytes it returns.
  std::array<unsigned char, 64> buffer_;
  // Starts at the end, so that the first draw fills the buffer. A pattern made of literals alone
  // draws nothing.
  size_t pos_ = buffer_.size();
};

// One code point drawn uniformly from all those of the class, whatever the ranges holding them.
void AppendFromClass(const Node& node, SecureDraws& draws, std::string& out) {
  const uint64_t k = draws.Below(node.ends.back());
  // Finds the first running total above k. For [0-9a-f] with totals 10 and 16, k = 9 gives "9"; k
  // = 12 falls into the second range, and 12 - 10 = 2 steps from "a" give "c".
  const size_t i = std::upper_bound(node.ends.begin(), node.ends.end(), k) - node.ends.begin();
  const uint64_t before = i == 0 ? 0 : node.ends[i - 1];
  AppendUtf8(out, node.ranges[i].lo + static_cast<char32_t>(k - before));
}

void Generate(const Node& node, SecureDraws& draws, std::string& out) {
  // What a dot produces: ASCII letters and digits, although it matches far more. None of them is a
  // line break, so one set serves both kinds of dot. It is built on the first call and only read
  // afterwards.
  static const NodePtr kAny = ClassNode({{'0', '9'}, {'A', 'Z'}, {'a', 'z'}});
  switch (node.op) {
    case RegexOp::kLiteral:
      out += node.literal;
      return;
    case RegexOp::kCharClass:
      AppendFromClass(node, draws, out);
      return;
    case RegexOp::kAnyCharNotNL:
    case RegexOp::kAnyChar:
      AppendFromClass(*kAny, draws, out);
      return;
    case RegexOp::kCapture:
    case RegexOp::kConcat:
      for (const NodePtr& sub : node.subs) Generate(*sub, draws, out);
      return;
    case RegexOp::kAlternate:
      // Branches are equally likely whatever they contain: "a|[b-z]" gives "a" half of the time.
      Generate(*node.subs[draws.Below(node.subs.size())], draws, out);
      return;
    case RegexOp::kStar:
    case RegexOp::kPlus:
    case RegexOp::kQuest:
    case RegexOp::kRepeat: {
      auto [lo, hi] = RepeatBounds(node);
      // An open repetition can start above kOpenRepeat: "{8,}" has bounds 8 and 6 and is generated
      // exactly eight times.
      if (hi < lo) hi = lo;
      const int count = hi == lo ? lo : lo + static_cast<int>(draws.Below(hi - lo));
      for (int i = 0; i < count; ++i) Generate(*node.subs.front(), draws, out);
      return;
    }
    default:
      return;  // FindUnsupported has refused the pattern before
  }
}

}  // namespace

namespace {

// Parsed patterns by their text: the same few patterns (record ids, token keys) are drawn from on
// every save. Bounded, so that patterns from outside cannot grow it without end.
constexpr int kMaxCachedPatterns = 500;

// Gives the checked tree of a pattern, from the cache when it is there. The tree is shared and
// const, so several callers can generate from it at once, and each holds it alive through its own
// pointer.
Result<std::shared_ptr<const Node>> ParsedPattern(std::string_view pattern) {
  static store::Store<std::string, std::shared_ptr<const Node>> cache;
  std::string key(pattern);
  // A hit needs no checks, since trees are stored only after passing them. A refused pattern is
  // not remembered and is parsed again on the next call.
  if (auto cached = cache.GetOk(key)) return *std::move(cached);
  auto tree = Parser(pattern).Parse();
  if (!tree) return Fail(tree.error());
  if (auto unsupported = FindUnsupported(**tree)) {
    return Failf("unsupported pattern operator {}", static_cast<int>(*unsupported));
  }
  // Runs before anything is generated, so an oversized pattern costs no more than its parsing.
  if (Cost(**tree) > kMaxWork) {
    return SyntaxError("repetitions expand beyond the output limit");
  }
  std::shared_ptr<const Node> parsed = std::move(*tree);
  // The tree is returned below whether or not the cache took it.
  cache.SetIfLessThanLimit(key, parsed, kMaxCachedPatterns);
  return parsed;
}

}  // namespace

Result<std::string> RandomStringByRegex(std::string_view pattern) {
  auto tree = ParsedPattern(pattern);
  if (!tree) return Fail(tree.error());
  std::string out;
  // Local to the call, so its buffer is wiped on return. For "[a-z]{3}" the tree is one repetition
  // with both counts 3, and Generate makes three separate draws from it.
  SecureDraws draws;
  Generate(**tree, draws, out);
  return out;
}

}  // namespace kd::security
