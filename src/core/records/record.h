// Record: one row of a collection held in memory. Every read and write of a value goes through the
// collection's fields, so normalisation and modifier keys ("tags+", "count-") behave the same
// wherever a record is filled from: a row, a request body, code.
//
// Values are JSON values (text, numbers, booleans, lists, date-times in their text form, raw JSON).
// `data` holds every value set since loading and `original` the field values as last loaded or
// saved, one per field in field order; reads fall back from the first to the second. `data`, the
// visibility overrides and the expand map are guarded by one lock so that one record can be read
// by several tasks (realtime broadcasts) while another sets values; `original` is written only
// while the record is built or scanned.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/collections/collection.h"
#include "core/db/base_model.h"
#include "core/db/model.h"
#include "dbx/rows.h"
#include "tools/types/datetime.h"

namespace kd::core {

// Entries whose key starts with this are internal: kept on the record, never exported.
inline constexpr char kInternalEntryPrefix[] = "@kdInternal";

class Record;
using RecordPtr = std::shared_ptr<Record>;

// What a relation expanded to: one record, a list of records, or a value set by code.
using ExpandValue = std::variant<RecordPtr, std::vector<RecordPtr>, boost::json::value>;
using ExpandMap = std::map<std::string, ExpandValue, std::less<>>;

using ValueMap = std::map<std::string, boost::json::value, std::less<>>;

class Record : public BaseModel,
               public HookTagger,
               public DBExporter,
               public FilesManager,
               public dbx::Scanner {
 public:
  // A new record: every field but "id" holds the zero value of its type.
  explicit Record(std::shared_ptr<const core::Collection> collection);
  // The key of the constructor of ForScan (public for make_shared, callable only by Record).
  class ScanTag {
    ScanTag() = default;
    friend class Record;
  };
  Record(std::shared_ptr<const core::Collection> collection, ScanTag);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  const std::shared_ptr<const core::Collection>& Collection() const { return collection_; }

  // ---- model identity
  std::string TableName() const override;
  // The tags of the record's events: its collection's name, then its id.
  std::vector<std::string> HookTags() const override;
  // "<collection id>/<record id>" (the id it was last saved under, when there is one).
  std::string BaseFilesPath() const override;
  // Field name -> storage value; with IgnoreUnchangedFields on a stored record, the unchanged
  // columns are left out.
  Result<std::map<std::string, dbx::Value>> DBExport(const App& app) override;

  // ---- reading rows
  // An empty record to scan a row into (no zero values computed: the row sets every field).
  static RecordPtr ForScan(std::shared_ptr<const core::Collection> collection);
  // Every field from its column (text form, null as absent); other columns are ignored. The
  // values read become the stored state.
  Result<> ScanRow(const dbx::RowView& row) override;
  // The same with the column of each field found beforehand (-1: none), as the record queries do
  // once per statement rather than by name for every field of every row.
  Result<> ScanRow(const dbx::RowView& row, const std::vector<int>& field_columns);
  // The column of each field of the collection in a result with these column names (-1: none).
  static std::vector<int> FieldColumns(const core::Collection& collection,
                                       const std::vector<std::string>& columns);
  // After a generic scan (ScanRow, or values set one by one): a record without an id is refused
  // ("missing record primary key"); otherwise it is stored and its field values become the
  // stored state.
  Result<> PostScan() override;

  // ---- values
  // The value as kept: "id" answers the id; else the value set, else the stored one, else null.
  boost::json::value GetRaw(std::string_view key) const;
  // Calls fn with the value GetRaw would give, without copying it, and returns what fn returns.
  // fn must not call into this record (its lock may be held) and must not keep the reference.
  template <class Fn>
  decltype(auto) VisitRaw(std::string_view key, Fn&& fn) const;
  // Keeps the value unchanged; "id" also becomes the record's id.
  void SetRaw(std::string_view key, boost::json::value value);
  // Through the first field with a setter for the key, else the field of that name (normalised).
  // Returns the field that took the value, or null.
  FieldPtr SetIfFieldExists(std::string_view key, const boost::json::value& value);
  // "expand" replaces the expand map; a field key goes through the field; any other key is kept
  // as a custom value.
  void Set(std::string_view key, const boost::json::value& value);
  // "expand": the expand map in its JSON form; else the first field with a getter for the key;
  // else GetRaw.
  boost::json::value Get(std::string_view key) const;

  bool GetBool(std::string_view key) const;
  std::string GetString(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  double GetFloat(std::string_view key) const;
  types::DateTime GetDateTime(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // Decodes the JSON text of GetString(key).
  Result<boost::json::value> UnmarshalJSONField(std::string_view key) const;

  // Set for every entry.
  void Load(const ValueMap& data);
  void Load(const boost::json::object& data);
  // Field name -> Get(name), for every field.
  ValueMap FieldsData() const;
  // The values whose key is no field's (internal entries excluded).
  ValueMap CustomData() const;
  // The first file field whose value holds exactly that file name.
  FieldPtr FindFileFieldByFile(std::string_view filename) const;

  // The value as last loaded or saved (null when absent).
  boost::json::value OriginalRaw(std::string_view key) const;

  // ---- copies
  // A record with the stored state only.
  RecordPtr Original() const;
  // The stored state with the current field values; no custom values, expand or visibility.
  RecordPtr Fresh() const;
  // Everything: values, custom values, flags, visibility and expand.
  RecordPtr Clone() const;

  // ---- expanded relations
  ExpandMap Expand() const;
  void SetExpand(ExpandMap expand);
  // Merges by record id (recursively into the expand of records present on both sides).
  void MergeExpand(const ExpandMap& expand);
  RecordPtr ExpandedOne(std::string_view rel_field) const;
  std::vector<RecordPtr> ExpandedAll(std::string_view rel_field) const;

  // ---- visibility and export
  void Hide(const std::vector<std::string>& names);
  void Unhide(const std::vector<std::string>& names);
  Record& WithCustomData(bool state);
  Record& IgnoreEmailVisibility(bool state);
  Record& IgnoreUnchangedFields(bool state);

  // The public form: visible fields, custom values when asked for, collectionId/collectionName
  // and the expand; an auth record never shows its password or token key.
  ValueMap PublicExport() const;
  // The JSON object of PublicExport, keys sorted.
  boost::json::value ToJSON() const;
  std::string MarshalJSON() const;
  // Appends the JSON text of the public form to out, written straight from the values (what a
  // response sends; MarshalJSON gives the same text).
  void AppendJSON(std::string& out) const;
  // Sets every key of a JSON object.
  Result<> UnmarshalJSON(std::string_view text);

  // A copy of data where modifier keys ("count+", "+tags", "tags-") are replaced by the values they
  // result in; the record itself is not changed.
  ValueMap ReplaceModifiers(const ValueMap& data) const;

  // ---- auth records
  std::string Email() const { return GetString("email"); }
  void SetEmail(std::string_view email) { Set("email", boost::json::value(email)); }
  bool EmailVisibility() const { return GetBool("emailVisibility"); }
  void SetEmailVisibility(bool visible) { Set("emailVisibility", boost::json::value(visible)); }
  bool Verified() const { return GetBool("verified"); }
  void SetVerified(bool verified) { Set("verified", boost::json::value(verified)); }
  std::string TokenKey() const { return GetString("tokenKey"); }
  void SetTokenKey(std::string_view key) { Set("tokenKey", boost::json::value(key)); }
  // A fresh random token key: every token issued before stops being valid.
  void RefreshTokenKey();
  void SetPassword(std::string_view password) { Set("password", boost::json::value(password)); }
  // A random 30-character password (also refreshes the token key); returns it.
  std::string SetRandomPassword();
  bool ValidatePassword(std::string_view password) const;
  bool IsSuperuser() const;

  // ---- signed tokens of auth records (record_tokens.h): each is signed with the record's token
  // key followed by its collection's secret of that kind, and lasts the kind's duration.
  Result<std::string> NewAuthToken() const;
  // A non-refreshable auth token; a zero or negative duration takes the auth token duration.
  Result<std::string> NewStaticAuthToken(std::chrono::seconds duration) const;
  Result<std::string> NewVerificationToken() const;
  Result<std::string> NewPasswordResetToken() const;
  Result<std::string> NewEmailChangeToken(std::string_view new_email) const;
  Result<std::string> NewFileToken() const;

 private:
  RecordPtr NewSibling() const;
  // The value of the field at position i as Get gives it, when a field's getter answers for its
  // name (computed; the caller keeps it); nothing when the stored value stands.
  std::optional<boost::json::value> GetterValue(size_t i) const;
  // The stored value of the field named key, or a null value.
  const boost::json::value& OriginalRef(std::string_view key) const;
  // Calls emit(key, value) for every entry of the public form but "expand", keys in lexical
  // order, then reports whether the expand map is to be shown. mu_ is held shared while emit runs.
  template <class Emit>
  bool VisitPublic(Emit&& emit) const;

  std::shared_ptr<const core::Collection> collection_;
  std::vector<boost::json::value> original_;  // one per field of the collection, in field order

  mutable std::shared_mutex mu_;
  // Values set since loading: those of fields by field position (empty until the first is set),
  // the others (custom and internal entries) by key.
  struct SetValue {
    boost::json::value value;
    bool set = false;
  };
  std::vector<SetValue> set_fields_;                     // guarded by mu_
  ValueMap data_;                                        // guarded by mu_
  std::map<std::string, bool, std::less<>> visibility_;  // guarded by mu_
  std::optional<ExpandMap> expand_;                      // guarded by mu_
  // Whether anything was set: lets the reads of a freshly loaded record skip the lock.
  std::atomic<bool> has_data_ = false;

  std::atomic<bool> export_custom_data_ = false;
  std::atomic<bool> ignore_email_visibility_ = false;
  std::atomic<bool> ignore_unchanged_fields_ = false;
};

template <class Fn>
decltype(auto) Record::VisitRaw(std::string_view key, Fn&& fn) const {
  if (key == "id") {
    const boost::json::value id(Id);
    return fn(id);
  }
  const int field = collection_ ? collection_->Fields.IndexOf(key) : -1;
  if (has_data_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mu_);
    if (field >= 0) {
      if (static_cast<size_t>(field) < set_fields_.size() && set_fields_[field].set) {
        return fn(set_fields_[field].value);
      }
    } else if (auto it = data_.find(key); it != data_.end()) {
      return fn(it->second);
    }
  }
  static const boost::json::value kNull;
  return fn(field >= 0 && static_cast<size_t>(field) < original_.size() ? original_[field] : kNull);
}

// A new record of the collection (every field at its zero value).
RecordPtr NewRecord(std::shared_ptr<const Collection> collection);

// The JSON form of an expand map (records in their public form).
boost::json::object ExpandToJSON(const ExpandMap& expand);

// The installer's placeholder superuser: created by the first-run installer, replaced by the
// first real superuser. The domain is reserved, so no real account can own the address.
inline constexpr char kInstallerSuperuserEmail[] = "__kdinstaller@example.com";

}  // namespace kd::core
