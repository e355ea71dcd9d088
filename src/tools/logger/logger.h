// Structured logging: a message with key/value attributes at a level. The process-wide default
// logger writes one text line per entry to standard error; the application replaces it with its
// own persisted logger once bootstrapped.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tools/errors/error.h"

namespace kd::logger {

enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// JSON values carry maps and nested data; errors are kept whole so that a persisting logger can
// store their structured payload (validation errors) rather than only their text.
using AttrValue =
    std::variant<std::nullptr_t, bool, int64_t, double, std::string, boost::json::value, Error>;

// Errors by field name given as one attribute value: they travel as the payload of one Error.
struct FieldErrors : ErrorPayload {
  std::map<std::string, Error> errors;
};

// The error holding the map as a FieldErrors payload; its text is "name: message; ...".
Error FieldErrorsValue(std::map<std::string, Error> errors);

struct Attr {
  template <class V>
  Attr(std::string k, V&& v) : key(std::move(k)), value(Convert(std::forward<V>(v))) {}

  std::string key;
  AttrValue value;

 private:
  template <class V>
  static AttrValue Convert(V&& v) {
    using D = std::decay_t<V>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      return nullptr;
    } else if constexpr (std::is_same_v<D, Error>) {
      return std::forward<V>(v);
    } else if constexpr (std::is_same_v<D, std::map<std::string, Error>>) {
      return FieldErrorsValue(std::forward<V>(v));
    } else if constexpr (std::is_same_v<D, boost::json::value> ||
                         std::is_same_v<D, boost::json::object> ||
                         std::is_same_v<D, boost::json::array>) {
      return boost::json::value(std::forward<V>(v));
    } else if constexpr (std::is_same_v<D, boost::json::string>) {
      return std::string(v);
    } else {
      return std::string(std::forward<V>(v));
    }
  }
};

// The text of an attribute value as the console shows it: JSON values as compact JSON text,
// errors as their message.
std::string AttrText(const AttrValue& value);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(int level, std::string_view message, const std::vector<Attr>& attrs) = 0;

  void Debug(std::string_view m, const std::vector<Attr>& a = {}) { Log(kDebug, m, a); }
  void Info(std::string_view m, const std::vector<Attr>& a = {}) { Log(kInfo, m, a); }
  void Warn(std::string_view m, const std::vector<Attr>& a = {}) { Log(kWarn, m, a); }
  void Error(std::string_view m, const std::vector<Attr>& a = {}) { Log(kError, m, a); }
};

// The process-wide default logger ("2006/01/02 15:04:05 INFO message key=value").
Logger& Default();

// Writes one line through the standard process logger: the local date and time, then the text.
void PrintStd(std::string_view text);

}  // namespace kd::logger
