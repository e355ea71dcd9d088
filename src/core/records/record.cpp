#include "core/records/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/fields/field_password.h"
#include "core/fields/field_rules.h"
#include "tools/security/random.h"
#include "tools/types/json_text.h"

namespace kd::core {
namespace {

constexpr char kCollectionSuperusers[] = "_superusers";
constexpr std::string_view kRandomPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandomPasswordLength = 30;

bool IsInternalKey(std::string_view key) { return key.starts_with(kInternalEntryPrefix); }

// The value a statement binds for a record value: booleans as 0/1, lists and objects as JSON.
dbx::Value ToDBValue(const boost::json::value& value) {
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
  if (a.kind() == b.kind() && !a.is_number()) return false;
  return types::WriteJSON(a) == types::WriteJSON(b);
}

int64_t ToInt(const boost::json::value& raw) {
  switch (raw.kind()) {
    case boost::json::kind::int64:
      return raw.get_int64();
    case boost::json::kind::uint64:
      return static_cast<int64_t>(raw.get_uint64());
    case boost::json::kind::double_: {
      double d = raw.get_double();
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return 0;
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::bool_:
      return raw.get_bool() ? 1 : 0;
    case boost::json::kind::string: {
      std::string_view text = raw.get_string();
      int64_t out = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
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

Record::Record(std::shared_ptr<const core::Collection> collection)
    : collection_(std::move(collection)) {
  if (!collection_) return;
  for (const auto& field : collection_->Fields.All()) {
    if (field->GetName() == "id") continue;
    auto zero = field->PrepareValue(*this, boost::json::value());
    original_.insert_or_assign(field->GetName(), zero ? std::move(*zero) : boost::json::value());
  }
}

Record::Record(std::shared_ptr<const core::Collection> collection, ScanTag)
    : collection_(std::move(collection)) {}

RecordPtr Record::ForScan(std::shared_ptr<const core::Collection> collection) {
  return RecordPtr(new Record(std::move(collection), ScanTag{}));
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

std::string Record::BaseFilesPath() const {
  std::string id = LastSavedPK();
  if (id.empty()) id = Id;
  return (collection_ ? collection_->Id : std::string()) + "/" + id;
}

Result<std::map<std::string, dbx::Value>> Record::DBExport(const App& /*app*/) {
  auto exported = [](const Record& record) -> Result<ValueMap> {
    ValueMap out;
    for (const auto& caps : record.collection_->Fields.Capabilities()) {
      const std::string& name = caps.field->GetName();
      if (caps.driver != nullptr) {
        auto value = caps.driver->DriverValue(record);
        if (!value) return Fail(value.error());
        out.insert_or_assign(name, std::move(*value));
      } else {
        out.insert_or_assign(name, record.GetRaw(name));
      }
    }
    return out;
  };
  if (!collection_) return Fail("the record has no collection");

  auto current = exported(*this);
  if (!current) return Fail(current.error());
  if (!IsNew() && ignore_unchanged_fields_) {
    auto original = exported(*Original());
    if (!original) return Fail(original.error());
    for (auto it = current->begin(); it != current->end();) {
      auto before = original->find(it->first);
      if (it->first != "id" && before != original->end() && SameValue(it->second, before->second)) {
        it = current->erase(it);
      } else {
        ++it;
      }
    }
  }

  std::map<std::string, dbx::Value> out;
  for (auto& [name, value] : *current) out.emplace(name, ToDBValue(value));
  return out;
}

// ---- reading rows

Result<> Record::ScanRow(const dbx::RowView& row) {
  if (!collection_) return Fail("the record has no collection");
  for (const auto& field : collection_->Fields.All()) {
    boost::json::value raw;
    if (auto index = row.IndexOf(field->GetName())) {
      if (auto view = row.TextView(*index)) {
        raw = boost::json::string(*view);
      } else if (auto text = row.Text(*index)) {
        raw = boost::json::string(*text);
      }
    }
    auto value = field->PrepareValue(*this, raw);
    if (!value) return Fail(value.error());
    if (field->GetName() == "id") Id = ToText(*value);
    original_.insert_or_assign(field->GetName(), std::move(*value));
  }
  MarkAsNotNew();
  return {};
}

Result<> Record::PostScan() {
  if (Id.empty()) return Fail("missing record primary key");
  MarkAsNotNew();
  original_ = FieldsData();
  return {};
}

// ---- values

boost::json::value Record::GetRaw(std::string_view key) const {
  if (key == "id") return boost::json::value(Id);
  if (auto value = data_.GetOk(std::string(key))) return *std::move(value);
  return OriginalRaw(key);
}

boost::json::value Record::OriginalRaw(std::string_view key) const {
  auto it = original_.find(key);
  return it == original_.end() ? boost::json::value() : it->second;
}

void Record::SetRaw(std::string_view key, boost::json::value value) {
  if (key == "id") Id = ToText(value);
  data_.Set(std::string(key), std::move(value));
}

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
      if (!prepared) prepared = field.PrepareValue(*this, boost::json::value());
      SetRaw(key, prepared ? std::move(*prepared) : boost::json::value());
      return fields[i];
    }
  }
  return nullptr;
}

void Record::Set(std::string_view key, const boost::json::value& value) {
  if (key == "expand") {
    ExpandMap expand;
    if (value.is_object()) {
      for (const auto& [k, v] : value.get_object()) expand.emplace(std::string(k), v);
    }
    SetExpand(std::move(expand));
    return;
  }
  if (!SetIfFieldExists(key, value)) SetRaw(key, value);
}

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

Result<boost::json::value> Record::UnmarshalJSONField(std::string_view key) const {
  return types::ParseJSON(GetString(key));
}

void Record::Load(const ValueMap& data) {
  for (const auto& [key, value] : data) Set(key, value);
}

void Record::Load(const boost::json::object& data) {
  for (const auto& [key, value] : data) Set(key, value);
}

ValueMap Record::FieldsData() const {
  ValueMap out;
  if (!collection_) return out;
  for (const auto& field : collection_->Fields.All()) {
    out.insert_or_assign(field->GetName(), Get(field->GetName()));
  }
  return out;
}

bool Record::IsFieldName(std::string_view key) const {
  return collection_ && collection_->Fields.GetByName(key) != nullptr;
}

ValueMap Record::CustomData() const {
  ValueMap out;
  for (auto& [key, value] : data_.GetAll()) {
    if (IsInternalKey(key) || IsFieldName(key)) continue;
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

FieldPtr Record::FindFileFieldByFile(std::string_view filename) const {
  if (!collection_) return nullptr;
  for (const auto& field : collection_->Fields.All()) {
    if (field->Type() != "file") continue;
    auto names = ToUniqueTextList(GetRaw(field->GetName()));
    if (std::find(names.begin(), names.end(), filename) != names.end()) return field;
  }
  return nullptr;
}

// ---- copies

RecordPtr Record::NewSibling() const { return ForScan(collection_); }

RecordPtr Record::Original() const {
  auto copy = NewSibling();
  copy->original_ = original_;
  copy->Id = ToText(OriginalRaw("id"));
  copy->MarkAsNotNew();  // an empty id leaves it new
  return copy;
}

RecordPtr Record::Fresh() const {
  auto copy = Original();
  if (!collection_) return copy;
  for (const auto& field : collection_->Fields.All()) {
    copy->SetRaw(field->GetName(), GetRaw(field->GetName()));
  }
  return copy;
}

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
  copy->visibility_.Reset(visibility_.GetAll());
  for (auto& [key, value] : data_.GetAll()) copy->SetRaw(key, std::move(value));
  copy->Id = Id;
  {
    std::shared_lock lock(expand_mu_);
    copy->expand_ = expand_;
  }
  return copy;
}

// ---- expanded relations

ExpandMap Record::Expand() const {
  std::shared_lock lock(expand_mu_);
  return expand_.value_or(ExpandMap{});
}

void Record::SetExpand(ExpandMap expand) {
  std::unique_lock lock(expand_mu_);
  expand_ = std::move(expand);
}

void Record::MergeExpand(const ExpandMap& incoming) {
  if (incoming.empty()) return;
  std::unique_lock lock(expand_mu_);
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
    if (both_single && merged.size() == 1) {
      existing->second = merged.front();
    } else {
      existing->second = std::move(merged);
    }
  }
}

RecordPtr Record::ExpandedOne(std::string_view rel_field) const {
  std::shared_lock lock(expand_mu_);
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
  std::shared_lock lock(expand_mu_);
  if (!expand_) return {};
  auto it = expand_->find(rel_field);
  if (it == expand_->end()) return {};
  return RecordsOf(it->second).value_or(std::vector<RecordPtr>{});
}

// ---- visibility and export

void Record::Hide(const std::vector<std::string>& names) {
  for (const auto& name : names) visibility_.Set(name, false);
}

void Record::Unhide(const std::vector<std::string>& names) {
  for (const auto& name : names) visibility_.Set(name, true);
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

ValueMap Record::PublicExport() const {
  // One look at the overrides (usually none) instead of a locked lookup per key.
  const auto overrides = visibility_.GetAll();
  auto visible = [&overrides](const std::string& key, bool otherwise) {
    if (overrides.empty()) return otherwise;
    auto it = overrides.find(key);
    return it == overrides.end() ? otherwise : it->second;
  };
  const bool auth = collection_ && collection_->IsAuth();

  ValueMap out;
  if (collection_) {
    for (const auto& field : collection_->Fields.All()) {
      const std::string& name = field->GetName();
      // An auth record never shows its password or token key, whatever the overrides say.
      if (auth && (name == "password" || name == "tokenKey")) continue;
      if (visible(name, !field->GetHidden())) out.insert_or_assign(name, Get(name));
    }
  }
  if (export_custom_data_) {
    for (auto& [key, value] : CustomData()) {
      if (auth && (key == "password" || key == "tokenKey")) continue;
      if (visible(key, true)) out.insert_or_assign(key, std::move(value));
    }
  }
  if (auth && !ignore_email_visibility_ && !GetBool("emailVisibility")) out.erase("email");
  if (collection_) {
    if (visible("collectionId", true)) {
      out.insert_or_assign("collectionId", boost::json::value(collection_->Id));
    }
    if (visible("collectionName", true)) {
      out.insert_or_assign("collectionName", boost::json::value(collection_->Name));
    }
  }
  if (visible("expand", true)) {
    std::shared_lock lock(expand_mu_);
    if (expand_) out.insert_or_assign("expand", ExpandToJSON(*expand_));
  }
  return out;
}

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

std::string Record::MarshalJSON() const { return types::WriteJSON(ToJSON()); }

Result<> Record::UnmarshalJSON(std::string_view text) {
  auto parsed = types::ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("a record is decoded from a JSON object");
  Load(parsed->get_object());
  return {};
}

ValueMap Record::ReplaceModifiers(const ValueMap& data) const {
  ValueMap out = data;
  std::vector<std::string_view> keys;
  keys.reserve(data.size());
  for (const auto& [key, value] : data) keys.push_back(key);
  // Shorter keys first: "tags" is applied before "tags+" adds to it.
  std::stable_sort(keys.begin(), keys.end(),
                   [](std::string_view a, std::string_view b) { return a.size() < b.size(); });

  auto fresh = Fresh();
  for (std::string_view key : keys) {
    const auto& input = data.find(key)->second;
    auto field = fresh->SetIfFieldExists(key, input);
    if (!field) continue;
    const std::string& name = field->GetName();
    // A password cannot be read back from the record (only its hash is kept): the caller's plain
    // value stays as given.
    if (key == name && field->Type() == PasswordField::kType) continue;
    out.erase(std::string(key));
    out.insert_or_assign(name, fresh->Get(name));
  }
  return out;
}

// ---- auth records

void Record::RefreshTokenKey() { Set("tokenKey:autogenerate", boost::json::value("")); }

std::string Record::SetRandomPassword() {
  std::string password =
      security::RandomStringWithAlphabet(kRandomPasswordLength, kRandomPasswordAlphabet);
  SetPassword(password);
  RefreshTokenKey();
  ForgetPlainPassword(*this, "password");
  return password;
}

bool Record::ValidatePassword(std::string_view password) const {
  return core::ValidatePassword(*this, "password", password);
}

bool Record::IsSuperuser() const {
  return collection_ && collection_->Name == kCollectionSuperusers;
}

}  // namespace kd::core
