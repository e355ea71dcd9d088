// Field: one typed column of a collection. A field knows its SQL column type, how to normalise a
// raw input into the value a record keeps, how to validate a record's value and how to validate
// its own settings. Field types may add capabilities (the interfaces below) that the record model
// looks for with dynamic_cast.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::http {
struct FileHeader;
}

namespace kd::core {

class App;
class Collection;
class Record;
class RequestUploads;

// A column's value as a row read hands it to a field: what SQLite holds, unconverted.
struct ColumnValue {
  enum class Kind { kNull, kInteger, kReal, kText };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;  // kText: the text or blob bytes, valid only while the row is read

  // The column's text form: decimal numbers, the text as it is; nothing for NULL.
  std::optional<std::string> Text() const;
};

class Field {
 public:
  virtual ~Field() = default;

  virtual std::string Type() const = 0;
  // The SQL column definition of the record table.
  virtual std::string ColumnType(const App& app) const = 0;
  // The value a record keeps for the raw input.
  virtual Result<boost::json::value> PrepareValue(const Record& record,
                                                  const boost::json::value& raw) const = 0;
  // The value a record keeps for a column read from its table: the same as PrepareValue of the
  // column's text form (null for NULL). Types override it to skip the detour through a text.
  virtual Result<boost::json::value> ScanValue(const Record& record,
                                               const ColumnValue& column) const;
  // Checks the record's current value; a failure carries a validation::FieldError.
  virtual Result<> ValidateValue(const ContextPtr& ctx, const App& app,
                                 const Record& record) const = 0;
  // Checks the field definition inside its collection; failures carry validation::Errors.
  virtual Result<> ValidateSettings(const ContextPtr& ctx, const App& app,
                                    const Collection& collection) const = 0;

  // The type's own settings as JSON keys (the common ones are written by the base).
  virtual void WriteSettings(boost::json::object& out) const = 0;
  // Reads the type's own settings; absent keys leave the current values.
  virtual Result<> ReadSettings(const boost::json::object& in) = 0;

  const std::string& GetId() const { return id_; }
  void SetId(std::string id) { id_ = std::move(id); }
  const std::string& GetName() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  bool GetSystem() const { return system_; }
  void SetSystem(bool system) { system_ = system; }
  bool GetHidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  bool GetPresentable() const { return presentable_; }
  void SetPresentable(bool presentable) { presentable_ = presentable; }

  // The field's settings and its "type", keys sorted.
  boost::json::object ToJSON() const;
  // Reads the common and the type's settings.
  Result<> FromJSON(const boost::json::object& in);

 protected:
  // ScanValue of a field that keeps text: the column's text as it is, "" for NULL.
  Result<boost::json::value> ScanText(const Record& record, const ColumnValue& column) const;
  // ScanValue of a field that keeps a date-time: text already in the text form is kept as it is.
  Result<boost::json::value> ScanDateTime(const Record& record, const ColumnValue& column) const;

 private:
  std::string id_;
  std::string name_;
  bool system_ = false;
  bool hidden_ = false;
  bool presentable_ = false;
};

using FieldPtr = std::shared_ptr<Field>;

// ---- optional capabilities

using SetterFunc = std::function<void(Record& record, const boost::json::value& raw)>;
using GetterFunc = std::function<boost::json::value(const Record& record)>;

class SetterFinder {
 public:
  virtual ~SetterFinder() = default;
  // The setter for a key such as "name", "name+" or "+name"; null when the key is not this
  // field's.
  virtual SetterFunc FindSetter(std::string_view key) const = 0;
};

class GetterFinder {
 public:
  virtual ~GetterFinder() = default;
  virtual GetterFunc FindGetter(std::string_view key) const = 0;
};

// A field whose stored value differs from the value the record keeps.
class DriverValuer {
 public:
  virtual ~DriverValuer() = default;
  virtual Result<boost::json::value> DriverValue(const Record& record) const = 0;
};

class MultiValuer {
 public:
  virtual ~MultiValuer() = default;
  virtual bool IsMultiple() const = 0;
};

// Wraps a step of a record's save or delete; must call action to continue.
class RecordInterceptor {
 public:
  virtual ~RecordInterceptor() = default;
  virtual Result<> Intercept(const ContextPtr& ctx, const App& app, Record& record,
                             std::string_view action_name,
                             const std::function<Result<>()>& action) const = 0;
};

class MaxBodySizeCalculator {
 public:
  virtual ~MaxBodySizeCalculator() = default;
  virtual int64_t CalculateMaxBodySize() const = 0;
};

// A field that takes files uploaded with a multipart request: the value that stands for one
// upload in the submitted data, beside the names of files already stored.
class UploadValuer {
 public:
  virtual ~UploadValuer() = default;
  virtual boost::json::value UploadValue(const std::shared_ptr<const http::FileHeader>& file,
                                         RequestUploads& uploads) const = 0;
};

// The interceptor action names passed by the record hooks.
namespace interceptor {
inline constexpr char kValidate[] = "validate";
inline constexpr char kCreate[] = "create";
inline constexpr char kCreateExecute[] = "createExecute";
inline constexpr char kAfterCreate[] = "afterCreate";
inline constexpr char kAfterCreateError[] = "afterCreateFailure";
inline constexpr char kUpdate[] = "update";
inline constexpr char kUpdateExecute[] = "updateExecute";
inline constexpr char kAfterUpdate[] = "afterUpdate";
inline constexpr char kAfterUpdateError[] = "afterUpdateError";
inline constexpr char kDelete[] = "delete";
inline constexpr char kDeleteExecute[] = "deleteExecute";
inline constexpr char kAfterDelete[] = "afterDelete";
inline constexpr char kAfterDeleteError[] = "afterDeleteError";
}  // namespace interceptor

// ---- the registry of field types

using FieldFactoryFunc = std::function<FieldPtr()>;

// Type name -> factory of a field of that type with every setting at its zero value.
const std::map<std::string, FieldFactoryFunc, std::less<>>& Fields();

// A new field of the type, or null when the type is not registered.
FieldPtr NewField(std::string_view type);

// The keys the record JSON form adds; not allowed as field names.
inline const std::vector<std::string>& SystemDynamicFieldNames() {
  static const std::vector<std::string> names = {"collectionId", "collectionName", "expand"};
  return names;
}

}  // namespace kd::core
