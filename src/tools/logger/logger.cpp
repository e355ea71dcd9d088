/*
 * Builds each log entry as one complete string and writes it to standard error while holding a
 * single mutex. TextLogger::Log and PrintStd share that mutex and the local timestamp, so their
 * lines do not mix with each other. AttrText picks the text of an attribute by its variant type,
 * and FieldErrorsValue packs a map of errors into one Error that carries both a joined text and
 * the map itself.
 */
#include "tools/logger/logger.h"

#include <fmt/format.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kd::logger {
namespace {

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Levels between the named ones print as the nearest lower name with an offset ("INFO+2").
std::string LevelLabel(int level) {
  // Level 2 lies below kWarn, so its base is kInfo and the label is "INFO+2"; -6 still takes
  // kDebug as base and gives "DEBUG-2".
  int base = level < kInfo ? kDebug : level < kWarn ? kInfo : level < kError ? kWarn : kError;
  const char* name = base == kDebug  ? "DEBUG"
                     : base == kInfo ? "INFO"
                     : base == kWarn ? "WARN"
                                     : "ERROR";
  return level == base ? name : fmt::format("{}{:+d}", name, level - base);
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // Unsigned bytes keep UTF-8 text (0x80 and up) from comparing as negative and being quoted.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

class TextLogger final : public Logger {
 public:
  void Log(int level, std::string_view message, const std::vector<Attr>& attrs) override {
    std::string line = LocalTimestamp();
    line += ' ';
    line += LevelLabel(level);
    line += ' ';
    line += message;
    for (const auto& a : attrs) {
      std::string text = AttrText(a.value);
      line += ' ';
      line += a.key;
      line += '=';
      // The debug format escapes quotes and line breaks in the value, so a value cannot split the
      // entry.
      line += NeedsQuotes(text) ? fmt::format("{:?}", text) : text;
    }
    line += '\n';
    // Formatting is finished by now, so the lock covers only the write and the flush.
    std::lock_guard lock(WriteMutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

std::string AttrText(const AttrValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using D = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<D, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<D, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<D, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<D, boost::json::value>) {
          return boost::json::serialize(v);
        } else if constexpr (std::is_same_v<D, Error>) {
          return v.Message();
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

Error FieldErrorsValue(std::map<std::string, Error> errors) {
  std::string text;
  for (const auto& [name, error] : errors) {
    if (!text.empty()) text += "; ";
    text += name + ": " + error.Message();
  }
  // The text must be complete before the map is moved; fields a and b with messages x and y have
  // given "a: x; b: y".
  auto payload = std::make_shared<FieldErrors>();
  payload->errors = std::move(errors);
  return Error::WithPayload(std::move(text), std::move(payload));
}

Logger& Default() {
  static TextLogger logger;
  return logger;
}

void PrintStd(std::string_view text) {
  std::string line = LocalTimestamp() + " " + std::string(text) + "\n";
  std::lock_guard lock(WriteMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kd::logger
