// Dialect: how names and literals are quoted and how placeholders look. The system only opens
// SQLite; the standard dialect differs only in its quote character.
#pragma once

#include <string>
#include <string_view>

namespace kd::dbx {

class Dialect {
 public:
  // "sqlite" and "sqlite3" give the SQLite dialect; any other name the standard one.
  static const Dialect& ForDriver(std::string_view driver);
  static const Dialect& SQLite();

  bool IsSQLite() const { return sqlite_; }

  // 'text' with inner single quotes doubled: a string literal.
  static std::string Quote(std::string_view text);
  std::string QuoteSimpleTableName(std::string_view name) const;
  std::string QuoteSimpleColumnName(std::string_view name) const;
  // Names with dots are quoted part by part; expressions and already marked names are kept.
  std::string QuoteTableName(std::string_view name) const;
  std::string QuoteColumnName(std::string_view name) const;
  std::string_view Placeholder() const { return "?"; }

 private:
  explicit Dialect(bool sqlite) : sqlite_(sqlite) {}
  bool sqlite_;
};

}  // namespace kd::dbx
