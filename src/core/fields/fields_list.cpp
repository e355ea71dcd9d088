/*
 * Keeps a collection's fields in order and converts the list to and from JSON. Every insertion
 * goes through AddOne, which decides on the id and on whether a field replaces one already listed;
 * FromJSON and the Add methods all lead there. Each change ends in ResolveCapabilities, because
 * the capability table and the name order are derived from fields_ and hold raw pointers and
 * positions that a change makes stale. Decoding works on a separate list first, so failed input
 * leaves the current fields as they were.
 */
#include "core/fields/fields_list.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "tools/security/hash.h"
#include "tools/types/json_text.h"
#include "tools/types/quote.h"

namespace kd::core {

std::vector<std::string> FieldsList::FieldNames() const {
  std::vector<std::string> names;
  names.reserve(fields_.size());
  for (const auto& f : fields_) names.push_back(f->GetName());
  return names;
}

// When two fields share a name, emplace keeps the first, the one GetByName also returns.
std::map<std::string, FieldPtr> FieldsList::AsMap() const {
  std::map<std::string, FieldPtr> out;
  for (const auto& f : fields_) out.emplace(f->GetName(), f);
  return out;
}

FieldPtr FieldsList::GetById(std::string_view id) const {
  for (const auto& f : fields_) {
    if (f->GetId() == id) return f;
  }
  return nullptr;
}

int FieldsList::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->GetName() == name) return static_cast<int>(i);
  }
  return -1;
}

FieldPtr FieldsList::GetByName(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f->GetName() == name) return f;
  }
  return nullptr;
}

void FieldsList::RemoveById(std::string_view id) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return f->GetId() == id; });
  if (it != fields_.end()) fields_.erase(it);
  // Needed after the erase: capabilities_ holds raw pointers that may now dangle, and later
  // positions in by_name_ have shifted.
  ResolveCapabilities();
}

void FieldsList::RemoveByName(std::string_view name) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](auto& f) { return f->GetName() == name; });
  if (it != fields_.end()) fields_.erase(it);
  ResolveCapabilities();
}

void FieldsList::Add(const std::vector<FieldPtr>& fields) {
  for (const auto& f : fields) AddOne(-1, f);
}

// Places the fields next to each other from pos: pos 1 with two new fields puts them at 1 and 2. A
// pos past the end is cut to the current size and appends; a negative one appends or replaces in
// place.
void FieldsList::AddAt(int pos, const std::vector<FieldPtr>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (pos < 0) {
      AddOne(-1, fields[i]);
    } else {
      int at = std::min(pos, static_cast<int>(fields_.size())) + static_cast<int>(i);
      AddOne(at, fields[i]);
    }
  }
}

// Type plus CRC-32 of the name, so the same field gets the same id in another list. A taken id
// gets a number: base, then base2, base3.
std::string FieldsList::GenerateId(const Field& field) const {
  std::string base = field.Type() + security::CRC32Checksum(field.GetName());
  if (!GetById(base)) return base;
  for (int i = 2; i <= 999; ++i) {
    std::string candidate = base + std::to_string(i);
    if (!GetById(candidate)) return candidate;
  }
  return base + "999";
}

// Changes the passed field itself by setting its id. A field that came with an id replaces the one
// with that id; one without replaces the field of the same name and takes over its id, so
// re-adding "title" without an id keeps the existing id. Null is ignored.
void FieldsList::AddOne(int pos, FieldPtr field) {
  if (!field) return;
  const bool had_id = !field->GetId().empty();
  if (!had_id) field->SetId(GenerateId(*field));

  auto existing = fields_.end();
  if (had_id) {
    existing = std::find_if(fields_.begin(), fields_.end(),
                            [&](auto& f) { return f->GetId() == field->GetId(); });
  } else if (!field->GetName().empty()) {
    existing = std::find_if(fields_.begin(), fields_.end(),
                            [&](auto& f) { return f->GetName() == field->GetName(); });
    if (existing != fields_.end()) field->SetId((*existing)->GetId());
  }

  if (existing != fields_.end()) {
    // Without a position the replacement keeps the old field's place; with one, the old field is
    // removed and the new one inserted at pos, counted after the removal.
    if (pos < 0) {
      *existing = std::move(field);
      ResolveCapabilities();
      return;
    }
    fields_.erase(existing);
  }
  if (pos < 0 || pos >= static_cast<int>(fields_.size())) {
    fields_.push_back(std::move(field));
  } else {
    fields_.insert(fields_.begin() + pos, std::move(field));
  }
  ResolveCapabilities();
}

void FieldsList::ResolveCapabilities() {
  capabilities_.clear();
  capabilities_.reserve(fields_.size());
  for (const auto& f : fields_) {
    capabilities_.push_back({f.get(), dynamic_cast<const SetterFinder*>(f.get()),
                             dynamic_cast<const GetterFinder*>(f.get()),
                             dynamic_cast<const DriverValuer*>(f.get()),
                             dynamic_cast<const RecordInterceptor*>(f.get())});
  }
  // Sorts positions, not fields: names b, a, c give 1, 0, 2. The field order itself is left alone.
  by_name_.resize(fields_.size());
  for (size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
  std::stable_sort(by_name_.begin(), by_name_.end(), [this](size_t a, size_t b) {
    return fields_[a]->GetName() < fields_[b]->GetName();
  });
}

Result<> FieldsList::AddMarshaledJSON(std::string_view raw) { return AddMarshaledJSONAt(-1, raw); }

Result<> FieldsList::AddMarshaledJSONAt(int pos, std::string_view raw) {
  if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  FieldsList decoded;
  auto parsed = types::ParseJSON(raw);
  Result<> r = parsed ? decoded.FromJSON(*parsed) : Result<>(Fail(parsed.error()));
  // A single object fails as "not an array" and is tried again inside brackets. decoded changes
  // only on success, so the first attempt leaves nothing behind; if both fail, the second error is
  // the one reported.
  if (!r) {
    auto single = types::ParseJSON("[" + std::string(raw) + "]");
    r = single ? decoded.FromJSON(*single) : Result<>(Fail(single.error()));
    if (!r) {
      return Fail(Error::Wrapped(
          "failed to unmarshal the provided JSON - expects array of objects or just single "
          "object: " +
              r.error().Message(),
          r.error()));
    }
  }
  AddAt(pos, decoded.fields_);
  return {};
}

// Field objects are rebuilt from JSON, so changes to the copy do not reach this list; copying a
// FieldsList directly would share the field objects.
FieldsList FieldsList::Clone() const {
  FieldsList copy;
  (void)copy.FromJSON(ToJSON());
  return copy;
}

boost::json::array FieldsList::ToJSON() const {
  boost::json::array out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f->ToJSON());
  return out;
}

std::string FieldsList::String() const { return types::WriteJSON(ToJSON()); }

Result<> FieldsList::FromJSON(const boost::json::value& value) {
  if (!value.is_array()) return Fail("failed to unmarshal fields: expected a JSON array");
  FieldsList decoded;
  for (const auto& item : value.get_array()) {
    if (!item.is_object()) return Fail("failed to unmarshal field type: expected an object");
    const auto& object = item.get_object();
    const auto* type = object.if_contains("type");
    if (type != nullptr && !type->is_string() && !type->is_null()) {
      return Fail("failed to unmarshal field type: expected text");
    }
    // A missing or null type and an unknown one all leave field null and end in the same error.
    FieldPtr field = type != nullptr && type->is_string() ? NewField(type->get_string()) : nullptr;
    if (!field) return Failf("missing or unknown field type in {}", types::WriteJSON(item));
    if (auto r = field->FromJSON(object); !r) {
      return Fail(Error::Wrapped("failed to unmarshal field: " + r.error().Message(), r.error()));
    }
    decoded.AddOne(-1, std::move(field));
  }
  *this = std::move(decoded);
  return {};
}

types::SQLValue FieldsList::Value() const { return String(); }

Result<FieldsList> FieldsList::Scan(const types::SQLValue& value) {
  auto text = types::TextOrBytes(value);
  if (!text) {
    return Failf("failed to unmarshal FieldsList value {}",
                 types::QuoteGo(types::SQLValueText(value)));
  }
  FieldsList list;
  if (text->empty()) return list;
  auto parsed = types::ParseJSON(*text);
  if (!parsed) return Fail(parsed.error());
  if (auto r = list.FromJSON(*parsed); !r) return Fail(r.error());
  return list;
}

}  // namespace kd::core
