// FieldsList: the ordered fields of a collection. Fields added without an id get a stable one
// (type + CRC-32 of the name), kept across renames.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields/field.h"
#include "tools/types/sql_value.h"

namespace kd::core {

// A field with its optional capabilities resolved once (the record model asks for them for every
// value it reads or writes).
struct FieldCapabilities {
  const Field* field = nullptr;
  const SetterFinder* setter = nullptr;
  const GetterFinder* getter = nullptr;
  const DriverValuer* driver = nullptr;
  const RecordInterceptor* interceptor = nullptr;
};

class FieldsList {
 public:
  FieldsList() = default;

  const std::vector<FieldPtr>& All() const { return fields_; }
  // The fields in order, with their capabilities.
  const std::vector<FieldCapabilities>& Capabilities() const { return capabilities_; }
  size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }

  std::vector<std::string> FieldNames() const;
  std::map<std::string, FieldPtr> AsMap() const;
  FieldPtr GetById(std::string_view id) const;
  FieldPtr GetByName(std::string_view name) const;
  // The position of the field of that name, or -1.
  int IndexOf(std::string_view name) const;
  // The positions of the fields ordered by name, as the JSON form of a record lists them. Computed
  // when fields are added or removed; a field renamed since is caught by the caller's check.
  const std::vector<size_t>& ByName() const { return by_name_; }
  void RemoveById(std::string_view id);
  void RemoveByName(std::string_view name);

  void Add(const std::vector<FieldPtr>& fields);
  void Add(FieldPtr field) { Add(std::vector<FieldPtr>{std::move(field)}); }
  void AddAt(int pos, const std::vector<FieldPtr>& fields);
  // A JSON array of field objects, or a single object; empty input adds nothing.
  Result<> AddMarshaledJSON(std::string_view raw);
  Result<> AddMarshaledJSONAt(int pos, std::string_view raw);

  // A deep copy (through the JSON form).
  FieldsList Clone() const;

  boost::json::array ToJSON() const;
  std::string String() const;
  // Replaces the content by the decoded fields.
  Result<> FromJSON(const boost::json::value& value);

  // The stored form: the JSON text; reading accepts text or bytes, empty is "[]".
  types::SQLValue Value() const;
  static Result<FieldsList> Scan(const types::SQLValue& value);

 private:
  void AddOne(int pos, FieldPtr field);
  std::string GenerateId(const Field& field) const;
  void ResolveCapabilities();

  std::vector<FieldPtr> fields_;
  std::vector<FieldCapabilities> capabilities_;  // parallel to fields_
  std::vector<size_t> by_name_;
};

}  // namespace kd::core
