// EditorField: rich text (HTML) of a limited size in bytes.
#pragma once

#include <cstdint>
#include <string>

#include "core/fields/field.h"

namespace kd::core {

class EditorField : public Field, public MaxBodySizeCalculator {
 public:
  static constexpr char kType[] = "editor";
  static constexpr int64_t kDefaultMaxSize = 5 << 20;
  static constexpr int64_t kMaxSafeInt = 9007199254740991;

  int64_t GetMaxSize() const { return max_size_; }
  void SetMaxSize(int64_t max_size) { max_size_ = max_size; }
  // A hint for the dashboard's editor; the server does not use it.
  bool GetConvertURLs() const { return convert_urls_; }
  void SetConvertURLs(bool convert_urls) { convert_urls_ = convert_urls; }
  bool GetRequired() const { return required_; }
  void SetRequired(bool required) { required_ = required; }

  std::string Type() const override { return kType; }
  std::string ColumnType(const App& app) const override;
  Result<boost::json::value> PrepareValue(const Record& record,
                                          const boost::json::value& raw) const override;
  Result<boost::json::value> ScanValue(const Record& record,
                                       const ColumnValue& column) const override;
  Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                         const Record& record) const override;
  Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                            const Collection& collection) const override;
  void WriteSettings(boost::json::object& out) const override;
  Result<> ReadSettings(const boost::json::object& in) override;

  // maxSize, or the default when it is not positive.
  int64_t CalculateMaxBodySize() const override;

 private:
  int64_t max_size_ = 0;
  bool convert_urls_ = false;
  bool required_ = false;
};

}  // namespace kd::core
