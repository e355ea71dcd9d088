/*
 * Keeps one collection row in memory: reads it from the database, gets and sets values by key,
 * works out the columns to save and exports the visible part as JSON. Field values sit in two
 * vectors indexed like the collection's fields: original_ holds the loaded or zero state,
 * set_fields_ the values set since, which win. Other keys go to data_. Set and Get let the fields'
 * setters and getters act first; the raw variants do not. mu_ guards set values, custom data,
 * expand and visibility, but original_ is filled without it, so finish scanning a record before
 * sharing it between threads.
 */
#include "core/records/record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "core/fields/field_password.h"
#include "core/fields/field_rules.h"
#include "tools/security/random.h"
#include "tools/types/json_text.h"

namespace kd::core {
namespace {

constexpr std::string_view kRandomPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// With the 62 characters above this gives 62^30, or about 2^178, possible passwords.
constexpr size_t kRandomPasswordLength = 30;

bool IsInternalKey(std::string_view key) { return key.starts_with(kInternalEntryPrefix); }

// The value a statement binds for a record value: booleans as 0/1, lists and objects as JSON.
dbx::Value ToDBValue(const boost::json::value& value) {
  // SQL integers are signed 64-bit, so an unsigned value up to 9223372036854775807 is bound as an
  // integer and anything larger as a double, which may lose its last digits but keeps its size and
  // sign.
  switch (value.kind()) {
    case boost::json::kind::null:
      return nullptr;
    case boost::json::kind::bool_:
      return int64_t{value.get_bool() ? 1 : 0};
    case boost::json::kind::int64:
      return value.get_int64();
    case boost::json::kind::uint64: {
      uint64_t u = value.get_uint64();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case boost::json::kind::double_:
      return value.get_double();
    case boost::json::kind::string:
      return std::string(value.get_string());
    default:
      return types::WriteJSON(value);
  }
}

// Whether two exported values count as the same column value: equal JSON values, or values of
// different kinds with the same JSON text (5 and 5.0).
bool SameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a == b) return true;
  // Values of one kind that are not numbers have already been compared in full, so writing them
  // out would be wasted work. Across kinds the JSON text decides, and its quotes keep the text "5"
  // apart from the number 5.
  if (a.kind() == b.kind() && !a.is_number()) return false;
  return types::WriteJSON(a) == types::WriteJSON(b);
}

// Reads a value as an integer and falls back to 0 instead of failing. Null, lists and objects give
// 0 as well.
int64_t ToInt(const boost::json::value& raw) {
  switch (raw.kind()) {
    case boost::json::kind::int64:
      return raw.get_int64();
    case boost::json::kind::uint64:
      return static_cast<int64_t>(raw.get_uint64());
    case boost::json::kind::double_: {
      double d = raw.get_double();
      // Casting NaN, an infinity or a double outside the int64 range is undefined behaviour, so
      // these become 0 first. The limit of 9.2e18 lies just under the int64 maximum of about
      // 9.223e18. The cast cuts the fraction: 5.9 gives 5 and -5.9 gives -5.
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::bool_:
      return raw.get_bool() ? 1 : 0;
    case boost::json::kind::string: {
      std::string_view text = raw.get_string();
      int64_t out = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      // The whole text must be consumed: "12" gives 12, while "12a", "5.7", " 5" and an empty text
      // give 0.
      if (ec == std::errc() && end == text.data() + text.size()) return out;
      return 0;
    }
    default:
      return 0;
  }
}

// The records of an expand value, or nothing when it holds something else.
std::optional<std::vector<RecordPtr>> RecordsOf(const ExpandValue& value) {
  if (const auto* one = std::get_if<RecordPtr>(&value)) return std::vector<RecordPtr>{*one};
  if (const auto* many = std::get_if<std::vector<RecordPtr>>(&value)) return *many;
  return std::nullopt;
}

}  // namespace

// Starts a new record with each field's zero value, which is what the field makes of a null. The
// id is left null, and so is a field whose preparation fails. The values go into original_, so
// they count as the starting state and not as values set by a caller.
Record::Record(std::shared_ptr<const core::Collection> collection)
    : collection_(std::move(collection)) {
  if (!collection_) return;
  const auto& fields = collection_->Fields.All();
  original_.resize(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->GetName() == "id") continue;
    auto zero = fields[i]->PrepareValue(*this, boost::json::value());
    if (zero) original_[i] = std::move(*zero);
  }
}

// Only sizes original_ and skips the zero values. This suits records whose slots are about to be
// overwritten, as ScanRow and Original do, and saves one PrepareValue call per field and row.
Record::Record(std::shared_ptr<const core::Collection> collection, ScanTag)
    : collection_(std::move(collection)) {
  if (collection_) original_.resize(collection_->Fields.Size());
}

RecordPtr Record::ForScan(std::shared_ptr<const core::Collection> collection) {
  return std::make_shared<Record>(std::move(collection), ScanTag{});
}

RecordPtr NewRecord(std::shared_ptr<const Collection> collection) {
  return std::make_shared<Record>(std::move(collection));
}

// ---- model identity

std::string Record::TableName() const { return collection_ ? collection_->Name : ""; }

std::vector<std::string> Record::HookTags() const {
  if (!collection_) return {};
  return {collection_->Name, collection_->Id};
}

// The last saved id comes before the current one, so changing Id without saving does not move the
// path: saved as "r1" in collection "c1", the record keeps "c1/r1". A record that was never saved
// uses its current Id.
std::string Record::BaseFilesPath() const {
  std::string id = LastSavedPK();
  if (id.empty()) id = Id;
  return (collection_ ? collection_->Id : std::string()) + "/" + id;
}

namespace {

// Calls put(column, value) with the stored value of each field of the record: the field's driver
// value when it has one, else the value as kept (not copied).
template <class Put>
Result<> ForEachColumn(const Record& record, Put&& put) {
  // The first driver error ends the walk after earlier columns have already been put, so callers
  // must drop what they collected. A driver's value lives only until put returns, hence put has to
  // copy whatever it keeps.
  for (const auto& caps : record.Collection()->Fields.Capabilities()) {
    const std::string& name = caps.field->GetName();
    if (caps.driver != nullptr) {
      auto value = caps.driver->DriverValue(record);
      if (!value) return Fail(value.error());
      put(name, *value);
    } else {
      record.VisitRaw(name, [&](const boost::json::value& value) { put(name, value); });
    }
  }
  return {};
}

}  // namespace

// Returns the column values for a save. A new record, or one that does not ignore unchanged
// fields, gives every column. Otherwise the record and its Original() are exported the same way
// and equal columns are dropped: if only the title changed, the result is the id and the title.
Result<std::map<std::string, dbx::Value>> Record::DBExport(const App& /*app*/) {
  if (!collection_) return Fail("the record has no collection");
  std::map<std::string, dbx::Value> out;
  if (IsNew() || !ignore_unchanged_fields_) {
    // Every column, written straight into the statement values.
    auto r = ForEachColumn(*this, [&out](const std::string& name, const boost::json::value& v) {
      out.emplace(name, ToDBValue(v));
    });
    if (!r) return Fail(r.error());
    return out;
  }
  // Both sides pass through the field drivers, so the comparison is between values as they would
  // be stored, not as they are held in memory.
  auto exported = [](const Record& record) -> Result<ValueMap> {
    ValueMap values;
    auto r = ForEachColumn(record, [&values](const std::string& name, const boost::json::value& v) {
      values.insert_or_assign(name, v);
    });
    if (!r) return Fail(r.error());
    return values;
  };
  auto current = exported(*this);
  if (!current) return Fail(current.error());
  auto original = exported(*Original());
  if (!original) return Fail(original.error());
  for (auto it = current->begin(); it != current->end();) {
    auto before = original->find(it->first);
    // The id stays even when unchanged, so the result is never without it if the collection has an
    // id field. A column missing from the original also counts as changed.
    if (it->first != "id" && before != original->end() && SameValue(it->second, before->second)) {
      it = current->erase(it);
    } else {
      ++it;
    }
  }

  for (auto& [name, value] : *current) out.emplace(name, ToDBValue(value));
  return out;
}

// ---- reading rows

std::vector<int> Record::FieldColumns(const core::Collection& collection,
                                      const std::vector<std::string>& columns) {
  const auto& fields = collection.Fields.All();
  std::vector<int> out(fields.size(), -1);
  for (size_t i = 0; i < fields.size(); ++i) {
    auto column = std::find(columns.begin(), columns.end(), fields[i]->GetName());
    if (column != columns.end()) out[i] = static_cast<int>(column - columns.begin());
  }
  return out;
}

Result<> Record::ScanRow(const dbx::RowView& row) {
  if (!collection_) return Fail("the record has no collection");
  return ScanRow(row, FieldColumns(*collection_, row.Columns()));
}

Result<> Record::ScanRow(const dbx::RowView& row, const std::vector<int>& field_columns) {
  if (!collection_) return Fail("the record has no collection");
  const auto& fields = collection_->Fields.All();
  // The map is indexed by field position, so one built for a different number of fields would read
  // out of bounds below.
  if (field_columns.size() != fields.size()) return Fail("the column map does not fit the fields");
  original_.resize(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // Left at its default both for a NULL and for a field without a column; ScanValue then decides
    // what the field holds in that case.
    ColumnValue value_in;
    if (const int column = field_columns[i]; column >= 0) {
      switch (row.TypeOf(column)) {
        case dbx::RowView::Type::kInteger:
          value_in.kind = ColumnValue::Kind::kInteger;
          value_in.integer = row.Int64(column);
          break;
        case dbx::RowView::Type::kReal:
          value_in.kind = ColumnValue::Kind::kReal;
          value_in.real = row.Double(column);
          break;
        case dbx::RowView::Type::kText:
        case dbx::RowView::Type::kBlob:
          value_in.kind = ColumnValue::Kind::kText;
          value_in.text = *row.TextView(column);
          break;
        case dbx::RowView::Type::kNull:
          break;
      }
    }
    auto value = fields[i]->ScanValue(*this, value_in);
    if (!value) return Fail(value.error());
    // Id has to be set before MarkAsNotNew at the end, which relies on it: a record with an empty
    // id stays new.
    if (fields[i]->GetName() == "id") Id = ToText(*value);
    original_[i] = std::move(*value);
  }
  MarkAsNotNew();
  return {};
}

// Makes the current values the stored state. Unlike ScanRow it reads nothing from a row; it asks
// Get for each field, so getters take part. A record without an id is refused.
Result<> Record::PostScan() {
  if (Id.empty()) return Fail("missing record primary key");
  MarkAsNotNew();
  if (!collection_) return {};
  const auto& fields = collection_->Fields.All();
  // Collected apart from original_, so that the stored state stays whole while Get is still
  // reading the record, and is then replaced in one move.
  std::vector<boost::json::value> values;
  values.reserve(fields.size());
  for (const auto& field : fields) values.push_back(Get(field->GetName()));
  original_ = std::move(values);
  return {};
}

// ---- values

boost::json::value Record::GetRaw(std::string_view key) const {
  return VisitRaw(key, [](const boost::json::value& value) { return value; });
}

boost::json::value Record::OriginalRaw(std::string_view key) const { return OriginalRef(key); }

// Gives a shared null for a missing collection, an unknown key or a slot beyond original_.
// Otherwise the reference points into original_ and is good only until that vector is replaced or
// resized.
const boost::json::value& Record::OriginalRef(std::string_view key) const {
  static const boost::json::value kNull;
  if (!collection_) return kNull;
  const int i = collection_->Fields.IndexOf(key);
  if (i < 0 || static_cast<size_t>(i) >= original_.size()) return kNull;
  return original_[static_cast<size_t>(i)];
}

// Stores the value without asking the field to check or convert it. For "id" both Id and the
// field's slot are updated, and Id is taken first because the value is moved away below.
void Record::SetRaw(std::string_view key, boost::json::value value) {
  if (key == "id") Id = ToText(value);
  std::unique_lock lock(mu_);
  const int field = collection_ ? collection_->Fields.IndexOf(key) : -1;
  if (field >= 0) {
    // Allocated on the first write, so a record that is only read carries no second vector. The
    // flag stored beside each value tells a field set to null from one never set.
    if (set_fields_.empty()) set_fields_.resize(collection_->Fields.Size());
    set_fields_[static_cast<size_t>(field)] = {std::move(value), true};
  } else {
    data_.insert_or_assign(std::string(key), std::move(value));
  }
  // Raised after the value is in place; the release order makes that write visible to a thread
  // that reads the flag with acquire order.
  has_data_.store(true, std::memory_order_release);
}

// Offers the key to the fields in their order and returns the one that took it, or null. Each
// field's setter lookup comes before its plain name, which is how a key with a modifier such as
// "tags+" reaches its field though no field has that name.
FieldPtr Record::SetIfFieldExists(std::string_view key, const boost::json::value& value) {
  if (!collection_) return nullptr;
  const auto& fields = collection_->Fields.All();
  const auto& capabilities = collection_->Fields.Capabilities();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = *fields[i];
    if (const auto* finder = capabilities[i].setter) {
      if (auto setter = finder->FindSetter(key)) {
        setter(*this, value);
        return fields[i];
      }
    }
    if (field.GetName() == key) {
      auto prepared = field.PrepareValue(*this, value);
      // A value the field cannot prepare does not fail the call: the field gets its zero value
      // instead, or null if even that cannot be made.
      if (!prepared) prepared = field.PrepareValue(*this, boost::json::value());
      SetRaw(key, prepared ? std::move(*prepared) : boost::json::value());
      return fields[i];
    }
  }
  return nullptr;
}

void Record::Set(std::string_view key, const boost::json::value& value) {
  // Replaces the whole expand map. A value that is not an object leaves an empty map, which still
  // counts as set, so exports show an empty "expand" object.
  if (key == "expand") {
    ExpandMap expand;
    if (value.is_object()) {
      for (const auto& [k, v] : value.get_object()) expand.emplace(std::string(k), v);
    }
    SetExpand(std::move(expand));
    return;
  }
  // A key that no field takes becomes custom data and is stored as given.
  if (!SetIfFieldExists(key, value)) SetRaw(key, value);
}

// Tries the fields' getters in field order before the stored value, so a computed value hides the
// raw one of the same name. The typed getters below all go through here and see the same value.
boost::json::value Record::Get(std::string_view key) const {
  if (key == "expand") return ExpandToJSON(Expand());
  if (collection_) {
    for (const auto& caps : collection_->Fields.Capabilities()) {
      if (caps.getter == nullptr) continue;
      if (auto getter = caps.getter->FindGetter(key)) return getter(*this);
    }
  }
  return GetRaw(key);
}

bool Record::GetBool(std::string_view key) const { return ToBool(Get(key)); }
std::string Record::GetString(std::string_view key) const { return ToText(Get(key)); }
int64_t Record::GetInt(std::string_view key) const { return ToInt(Get(key)); }
double Record::GetFloat(std::string_view key) const { return ToFloat(Get(key)); }

types::DateTime Record::GetDateTime(std::string_view key) const {
  return types::DateTime::Scan(Get(key));
}

std::vector<std::string> Record::GetStringSlice(std::string_view key) const {
  return ToUniqueTextList(Get(key));
}

// Parses the value's text form, so a text field has to contain valid JSON itself; otherwise the
// parse error is returned.
Result<boost::json::value> Record::UnmarshalJSONField(std::string_view key) const {
  return types::ParseJSON(GetString(key));
}

void Record::Load(const ValueMap& data) {
  for (const auto& [key, value] : data) Set(key, value);
}

// Keys are applied in the object's own order, and that matters when both "tags" and "tags+" are
// given. ReplaceModifiers sorts its keys to be free of this.
void Record::Load(const boost::json::object& data) {
  for (const auto& [key, value] : data) Set(key, value);
}

// Covers hidden fields too, since no visibility rule is applied here; PublicExport is the one that
// filters.
ValueMap Record::FieldsData() const {
  ValueMap out;
  if (!collection_) return out;
  for (const auto& field : collection_->Fields.All()) {
    out.insert_or_assign(field->GetName(), Get(field->GetName()));
  }
  return out;
}

ValueMap Record::CustomData() const {
  ValueMap out;
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : data_) {
    if (IsInternalKey(key)) continue;
    out.emplace(key, value);
  }
  return out;
}

FieldPtr Record::FindFileFieldByFile(std::string_view filename) const {
  if (!collection_) return nullptr;
  for (const auto& field : collection_->Fields.All()) {
    if (field->Type() != "file") continue;
    // A text list makes fields with one file and fields with many look alike. If several fields
    // name the file, the first in field order is returned.
    auto names = ToUniqueTextList(GetRaw(field->GetName()));
    if (std::find(names.begin(), names.end(), filename) != names.end()) return field;
  }
  return nullptr;
}

// ---- copies

RecordPtr Record::NewSibling() const { return ForScan(collection_); }

// A copy in the last stored state: values set since, custom data, expand, visibility overrides and
// export flags are left behind. DBExport compares against it.
RecordPtr Record::Original() const {
  auto copy = NewSibling();
  copy->original_ = original_;
  copy->Id = ToText(OriginalRaw("id"));
  copy->MarkAsNotNew();  // an empty id leaves it new
  return copy;
}

// Original() plus the current field values. Custom data, expand, overrides and flags are still
// left out, which makes it a clean base for ReplaceModifiers to try values on.
RecordPtr Record::Fresh() const {
  auto copy = Original();
  if (!collection_) return copy;
  for (const auto& field : collection_->Fields.All()) {
    copy->SetRaw(field->GetName(), GetRaw(field->GetName()));
  }
  return copy;
}

// Copies everything, including unsaved values and flags. The expand map is copied but its records
// are shared pointers, so both copies refer to the same expanded records.
RecordPtr Record::Clone() const {
  auto copy = Original();
  // A clone is as new as the record it copies.
  copy->Id = LastSavedPK();
  if (copy->Id.empty()) {
    copy->MarkAsNew();
  } else {
    copy->MarkAsNotNew();
  }
  copy->export_custom_data_ = export_custom_data_.load();
  copy->ignore_email_visibility_ = ignore_email_visibility_.load();
  copy->ignore_unchanged_fields_ = ignore_unchanged_fields_.load();
  {
    std::shared_lock lock(mu_);
    copy->set_fields_ = set_fields_;
    copy->data_ = data_;
    copy->visibility_ = visibility_;
    copy->expand_ = expand_;
    copy->has_data_ = has_data_.load();
  }
  // The current Id comes last: the new or saved state above had to be settled with the last saved
  // id, and the two differ when the id was changed without a save.
  copy->Id = Id;
  return copy;
}

// ---- expanded relations

ExpandMap Record::Expand() const {
  // Returns a copy, so the caller can walk it without the lock. An unset expand reads as an empty
  // map.
  std::shared_lock lock(mu_);
  return expand_.value_or(ExpandMap{});
}

void Record::SetExpand(ExpandMap expand) {
  std::unique_lock lock(mu_);
  expand_ = std::move(expand);
}

// Adds incoming expands to the present ones. Records are matched by id: old A with new A stays one
// record, with their nested expands merged, while old A with new B becomes the list A, B. A
// matched record is changed in place, so others holding it see the added expands.
void Record::MergeExpand(const ExpandMap& incoming) {
  if (incoming.empty()) return;
  std::unique_lock lock(mu_);
  if (!expand_) {
    expand_ = incoming;
    return;
  }
  for (const auto& [key, value] : incoming) {
    auto existing = expand_->find(key);
    if (existing == expand_->end()) {
      expand_->emplace(key, value);
      continue;
    }
    auto old_records = RecordsOf(existing->second);
    auto new_records = RecordsOf(value);
    // If either side is not made of records there are no ids to match, so the incoming value
    // replaces the old one.
    if (!old_records || !new_records) {
      existing->second = value;
      continue;
    }
    const bool both_single = std::holds_alternative<RecordPtr>(existing->second) &&
                             std::holds_alternative<RecordPtr>(value);
    std::vector<RecordPtr> merged = *old_records;
    for (const auto& record : *new_records) {
      if (!record) continue;
      auto same = std::find_if(merged.begin(), merged.end(),
                               [&record](const RecordPtr& r) { return r && r->Id == record->Id; });
      if (same != merged.end()) {
        (*same)->MergeExpand(record->Expand());
      } else {
        merged.push_back(record);
      }
    }
    // A relation that was single on both sides stays single unless a second record joined it;
    // otherwise its JSON would turn from an object into a list of one.
    if (both_single && merged.size() == 1) {
      existing->second = merged.front();
    } else {
      existing->second = std::move(merged);
    }
  }
}

// A list gives its first record. A missing key, an empty list or a plain JSON value gives null, so
// check the result before use.
RecordPtr Record::ExpandedOne(std::string_view rel_field) const {
  std::shared_lock lock(mu_);
  if (!expand_) return nullptr;
  auto it = expand_->find(rel_field);
  if (it == expand_->end()) return nullptr;
  if (const auto* one = std::get_if<RecordPtr>(&it->second)) return *one;
  if (const auto* many = std::get_if<std::vector<RecordPtr>>(&it->second)) {
    return many->empty() ? nullptr : many->front();
  }
  return nullptr;
}

std::vector<RecordPtr> Record::ExpandedAll(std::string_view rel_field) const {
  std::shared_lock lock(mu_);
  if (!expand_) return {};
  auto it = expand_->find(rel_field);
  if (it == expand_->end()) return {};
  return RecordsOf(it->second).value_or(std::vector<RecordPtr>{});
}

// ---- visibility and export

void Record::Hide(const std::vector<std::string>& names) {
  // Overrides are kept by name and the last call wins, so Unhide after Hide shows the key again.
  // They also apply to custom values and to "collectionId", "collectionName" and "expand".
  std::unique_lock lock(mu_);
  for (const auto& name : names) visibility_.insert_or_assign(name, false);
}

void Record::Unhide(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  for (const auto& name : names) visibility_.insert_or_assign(name, true);
}

Record& Record::WithCustomData(bool state) {
  export_custom_data_ = state;
  return *this;
}

Record& Record::IgnoreEmailVisibility(bool state) {
  ignore_email_visibility_ = state;
  return *this;
}

Record& Record::IgnoreUnchangedFields(bool state) {
  ignore_unchanged_fields_ = state;
  return *this;
}

// Every field's getters are searched for the name, in the same order as Get, because one field may
// compute another's value. Nothing is returned when none applies, and the caller then uses the
// stored value. Needs a collection and an index within its fields.
std::optional<boost::json::value> Record::GetterValue(size_t i) const {
  const std::string& name = collection_->Fields.All()[i]->GetName();
  for (const auto& caps : collection_->Fields.Capabilities()) {
    if (caps.getter == nullptr) continue;
    if (auto getter = caps.getter->FindGetter(name)) return getter(*this);
  }
  return std::nullopt;
}

// Calls emit once for each shown key in sorted order, with either a value or the expand map set
// and the other pointer null. The pointers hold only during the call. mu_ is locked for reading
// meanwhile, so emit must not call methods of this same record that take the lock.
template <class Emit>
bool Record::VisitPublic(Emit&& emit) const {
  const auto* fields = collection_ ? &collection_->Fields : nullptr;
  const bool auth = collection_ && collection_->IsAuth();
  // An auth record never shows its password or token key, whatever the overrides say.
  auto secret = [auth](std::string_view key) {
    return auth && (key == "password" || key == "tokenKey");
  };

  // What reads the record through its own methods is read before the lock is taken.
  const bool hide_email = auth && !ignore_email_visibility_ && !GetBool("emailVisibility");
  // Stays empty when no field has a getter, so plain collections skip this work. One getter is
  // enough to fill it for all fields, since GetterValue searches them all; hence the break. Secret
  // fields are left out and their getters never run.
  std::vector<std::optional<boost::json::value>> computed;
  if (fields != nullptr) {
    for (const auto& caps : fields->Capabilities()) {
      if (caps.getter == nullptr) continue;
      computed.resize(fields->Size());
      for (size_t i = 0; i < fields->Size(); ++i) {
        if (!secret(fields->All()[i]->GetName())) computed[i] = GetterValue(i);
      }
      break;
    }
  }

  std::shared_lock lock(mu_);
  auto visible = [this](std::string_view key, bool otherwise) {
    if (visibility_.empty()) return otherwise;
    auto it = visibility_.find(key);
    return it == visibility_.end() ? otherwise : it->second;
  };

  // The fields by name; a field renamed after it was added puts the computed order out of date,
  // which the check below notices (one comparison a field) and mends with a fresh sort.
  std::vector<size_t> resorted;
  const std::vector<size_t>* order = nullptr;
  if (fields != nullptr) {
    order = &fields->ByName();
    const auto& all = fields->All();
    for (size_t k = 1; k < order->size(); ++k) {
      if (all[(*order)[k]]->GetName() < all[(*order)[k - 1]]->GetName()) {
        // Sorted in a copy, because the collection is const here and may be shared with other
        // records.
        resorted = *order;
        std::stable_sort(resorted.begin(), resorted.end(), [&all](size_t a, size_t b) {
          return all[a]->GetName() < all[b]->GetName();
        });
        order = &resorted;
        break;
      }
    }
  }

  // Three sorted sources merged by key: the fields, the custom values and the keys of the form
  // itself. Field names never repeat the form's keys; custom keys are no field's, and the form's
  // keys win over custom ones.
  const boost::json::value collection_id(collection_ ? collection_->Id : std::string());
  const boost::json::value collection_name(collection_ ? collection_->Name : std::string());
  struct Own {
    std::string_view key;
    const boost::json::value* value;  // null for the expand map
  };
  std::array<Own, 3> own_keys{Own{"collectionId", &collection_id},
                              Own{"collectionName", &collection_name}, Own{"expand", nullptr}};
  size_t own_count = 0;
  if (collection_) {
    // Shown keys are moved to the front of the same array. With "collectionId" hidden,
    // "collectionName" takes slot 0 and "expand" slot 1. A slot is overwritten only after it was
    // read, and the keys stay in sorted order as the merge requires.
    if (visible("collectionId", true)) own_keys[own_count++] = own_keys[0];
    if (visible("collectionName", true)) own_keys[own_count++] = own_keys[1];
  }
  if (expand_ && visible("expand", true)) own_keys[own_count++] = Own{"expand", nullptr};

  size_t next_field = 0, next_own = 0;
  // Without custom export this source starts at its end, so the merge sees it as used up.
  auto custom = export_custom_data_ ? data_.begin() : data_.end();
  const size_t field_count = order != nullptr ? order->size() : 0;
  // Moves to the next field or custom value that is shown.
  auto skip_hidden = [&] {
    while (next_field < field_count) {
      const size_t i = (*order)[next_field];
      const Field& field = *fields->All()[i];
      const std::string& name = field.GetName();
      // An override replaces the field's own hidden flag, but the two other tests stand apart from
      // it: Unhide cannot show a secret, nor an email that the record's emailVisibility keeps
      // back.
      if (!secret(name) && visible(name, !field.GetHidden()) && !(hide_email && name == "email")) {
        break;
      }
      ++next_field;
    }
    while (custom != data_.end() && (IsInternalKey(custom->first) || secret(custom->first) ||
                                     !visible(custom->first, true))) {
      ++custom;
    }
  };
  skip_hidden();
  while (next_field < field_count || custom != data_.end() || next_own < own_count) {
    const bool has_field = next_field < field_count;
    const bool has_custom = custom != data_.end();
    const bool has_own = next_own < own_count;
    const std::string_view field_key =
        has_field ? std::string_view(fields->All()[(*order)[next_field]]->GetName()) : "";
    const std::string_view custom_key = has_custom ? std::string_view(custom->first) : "";
    const std::string_view own_key = has_own ? own_keys[next_own].key : "";
    // The smallest key of the sources left.
    std::string_view key;
    // Tells an unset key from a real one. Without it no candidate would sort below the initial
    // empty text and nothing would be picked. With "title", "note" and "expand" waiting, "expand"
    // goes first.
    bool any = false;
    for (auto [has, candidate] : {std::pair{has_field, field_key},
                                  std::pair{has_custom, custom_key}, std::pair{has_own, own_key}}) {
      if (has && (!any || candidate < key)) key = candidate;
      any = any || has;
    }
    if (has_field && field_key == key) {
      const size_t i = (*order)[next_field];
      // The value shown is the computed one if there is one, else the one set since loading, else
      // the stored one.
      if (!computed.empty() && computed[i]) {
        emit(key, &*computed[i], nullptr);
      } else {
        const bool set = i < set_fields_.size() && set_fields_[i].set;
        emit(key, set ? &set_fields_[i].value : &original_[i], nullptr);
      }
      ++next_field;
    } else if (has_own && own_key == key) {
      const Own& entry = own_keys[next_own];
      if (entry.value != nullptr) {
        emit(key, entry.value, nullptr);
      } else {
        emit(key, nullptr, &*expand_);
      }
      ++next_own;
      if (has_custom && custom_key == key) ++custom;  // the form's own key wins
    } else {
      emit(key, &custom->second, nullptr);
      ++custom;
    }
    // Needed after each step: the loop takes the front of every source as shown, so a hidden entry
    // must never be left there.
    skip_hidden();
  }
  return true;
}

// Copies each visited value, so the result stays valid after the lock is released. The expand map
// becomes a JSON object of the records' own public exports.
ValueMap Record::PublicExport() const {
  ValueMap out;
  VisitPublic(
      [&out](std::string_view key, const boost::json::value* value, const ExpandMap* expand) {
        out.emplace(std::string(key),
                    value != nullptr ? *value : boost::json::value(ExpandToJSON(*expand)));
      });
  return out;
}

namespace {

// Calls Record::AppendJSON for the nested records, which comes back here for their expands, so the
// whole tree is written into one string without building JSON values between. Missing records are
// written as null.
void AppendExpandJSON(std::string& out, const ExpandMap& expand) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : expand) {
    if (!first) out += ',';
    first = false;
    types::AppendJSONString(out, key);
    out += ':';
    if (const auto* one = std::get_if<RecordPtr>(&value)) {
      if (*one) {
        (*one)->AppendJSON(out);
      } else {
        out += "null";
      }
    } else if (const auto* many = std::get_if<std::vector<RecordPtr>>(&value)) {
      out += '[';
      for (size_t i = 0; i < many->size(); ++i) {
        if (i > 0) out += ',';
        if ((*many)[i]) {
          (*many)[i]->AppendJSON(out);
        } else {
          out += "null";
        }
      }
      out += ']';
    } else {
      types::AppendJSON(out, std::get<boost::json::value>(value));
    }
  }
  out += '}';
}

}  // namespace

// Uses the same visit as PublicExport, so both show the same keys under the same visibility rules.
void Record::AppendJSON(std::string& out) const {
  out += '{';
  bool first = true;
  VisitPublic([&](std::string_view key, const boost::json::value* value, const ExpandMap* expand) {
    if (!first) out += ',';
    first = false;
    types::AppendJSONString(out, key);
    out += ':';
    if (value != nullptr) {
      types::AppendJSON(out, *value);
    } else {
      AppendExpandJSON(out, *expand);
    }
  });
  out += '}';
}

// The counterpart of AppendExpandJSON that builds values. Each nested record exports itself
// through ToJSON, so its own hidden fields and overrides apply at every depth.
boost::json::object ExpandToJSON(const ExpandMap& expand) {
  boost::json::object out;
  for (const auto& [key, value] : expand) {
    if (const auto* one = std::get_if<RecordPtr>(&value)) {
      out[key] = *one ? (*one)->ToJSON() : boost::json::value();
    } else if (const auto* many = std::get_if<std::vector<RecordPtr>>(&value)) {
      boost::json::array list;
      list.reserve(many->size());
      for (const auto& record : *many) {
        list.push_back(record ? record->ToJSON() : boost::json::value());
      }
      out[key] = std::move(list);
    } else {
      out[key] = std::get<boost::json::value>(value);
    }
  }
  return out;
}

boost::json::value Record::ToJSON() const {
  boost::json::object out;
  auto exported = PublicExport();
  out.reserve(exported.size());
  for (auto& [key, value] : exported) out.emplace(key, std::move(value));
  return out;
}

std::string Record::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

// Text that does not parse or is not an object is refused before anything changes. The keys then
// go through Set, so modifiers work and fields that are not mentioned keep their values.
Result<> Record::UnmarshalJSON(std::string_view text) {
  auto parsed = types::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("a record is decoded from a JSON object");
  Load(parsed->get_object());
  return {};
}

// Turns modifier keys into final field values without touching this record. If tags holds "a" and
// data has "tags+" with "b", the result has no "tags+" but a "tags" with both. Keys that no field
// takes are passed through unchanged.
ValueMap Record::ReplaceModifiers(const ValueMap& data) const {
  ValueMap out = data;
  // The views point at the keys of data, not of out, whose entries are erased in the loop below.
  std::vector<std::string_view> keys;
  keys.reserve(data.size());
  for (const auto& [key, value] : data) keys.push_back(key);
  // Shorter keys first: "tags" is applied before "tags+" adds to it.
  std::stable_sort(keys.begin(), keys.end(),
                   [](std::string_view a, std::string_view b) { return a.size() < b.size(); });

  auto fresh = Fresh();
  for (std::string_view key : keys) {
    // A password cannot be read back from the record (only its hash is kept): the caller's plain
    // value stays as given, and the costly hashing of a throwaway copy is skipped.
    if (auto target = collection_ ? collection_->Fields.GetByName(key) : nullptr;
        target && target->Type() == PasswordField::kType) {
      continue;
    }
    const auto& input = data.find(key)->second;
    auto field = fresh->SetIfFieldExists(key, input);
    if (!field) continue;
    const std::string& name = field->GetName();
    // Erased before the insert, so a key that is already the plain field name comes back with the
    // value as the field prepared it. When "tags" and "tags+" are both given, the later step
    // overwrites "tags" with the combined value.
    out.erase(std::string(key));
    out.insert_or_assign(name, fresh->Get(name));
  }
  return out;
}

// ---- auth records

void Record::RefreshTokenKey() { Set("tokenKey:autogenerate", boost::json::value("")); }

// Sets the password and a new token key on the record in memory only; the caller still has to save
// it. The return value is how the caller learns the plain password.
std::string Record::SetRandomPassword() {
  std::string password =
      security::RandomStringWithAlphabet(kRandomPasswordLength, kRandomPasswordAlphabet);
  SetPassword(password);
  RefreshTokenKey();
  ForgetPlainPassword(*this, "password");
  return password;
}

bool Record::ValidatePassword(std::string_view password) const {
  // The core:: prefix is required: without it the name would find this method instead of the free
  // function.
  return core::ValidatePassword(*this, "password", password);
}

bool Record::IsSuperuser() const {
  // Decided by the collection's name alone; a record without a collection is not a superuser.
  return collection_ && collection_->Name == kSuperusersCollectionName;
}

}  // namespace kd::core
