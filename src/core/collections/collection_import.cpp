// Importing a whole set of collections at once.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <map>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/collections/collection_validator.h"
#include "dbx/rows.h"
#include "dbx/select_query.h"
#include "tools/types/json_text.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

// A non-string id is used as its JSON text, so the number 15 looks up "15". A null or empty id
// falls back to the name: {"id": "", "name": "posts"} gives "posts". With neither, the result is
// empty.
std::string IdentifierOf(const boost::json::object& item) {
  if (const auto* id = item.if_contains("id"); id != nullptr && !id->is_null()) {
    std::string text = id->is_string() ? std::string(id->get_string()) : types::WriteJSON(*id);
    if (!text.empty()) return text;
  }
  if (const auto* name = item.if_contains("name"); name != nullptr && name->is_string()) {
    return std::string(name->get_string());
  }
  return "";
}

// Carries over the fields of the stored version that the imported list does not have (only the
// system ones when missing fields are to be deleted).
void CarryOverFields(Collection& imported, const Collection& existing, bool delete_missing) {
  for (const auto& field : existing.Fields.All()) {
    // With delete_missing a plain field that the import left out stays out, while a system field
    // is brought back, since the validator refuses a table whose stored system field has
    // disappeared.
    if (delete_missing && !field->GetSystem()) continue;
    if (imported.Fields.GetById(field->GetId())) continue;
    // Later checks match fields by id. An imported field with the same name and type but another
    // id would count as a new field, so it takes the stored id.
    if (auto same = imported.Fields.GetByName(field->GetName());
        same && same->Type() == field->Type()) {
      same->SetId(field->GetId());
    }
    imported.Fields.Add(field);
  }
}

// The failure of one imported collection's validation, as the import reports it.
Error ImportValidationError(const Collection& c, const Error& error) {
  boost::json::value details;
  // The error comes in one of three shapes: a set by attribute, a single field error, or a plain
  // error, of which only the message is reported.
  if (const auto* errors = error.As<validation::Errors>()) {
    details = errors->ToJSON();
  } else if (const auto* field = validation::AsFieldError(error)) {
    details = field->ToJSON();
  } else {
    details = error.Message();
  }
  validation::Errors out;
  out.entries.emplace(
      "collections",
      validation::FieldError{"validation_collections_import_failure",
                             fmt::format("Data validations failed for collection {:?} ({}):\n{}",
                                         c.Name, c.Id, types::WriteIndentedJSON(details))});
  return out.ToError();
}

}  // namespace

Result<> App::ImportCollections(const std::vector<boost::json::object>& items,
                                bool delete_missing) const {
  if (items.empty()) return Fail("no collections to import");

  std::vector<std::shared_ptr<Collection>> imported;
  std::map<std::string, std::shared_ptr<Collection>> by_id;
  // Copied, because "fields" may be written below and the caller's list must stay as it was.
  for (boost::json::object item : items) {
    auto found = FindCollectionByNameOrId(IdentifierOf(item));
    std::shared_ptr<Collection> collection;
    if (found) {
      // The second lookup gives the version that FromJSON overwrites; found keeps the stored
      // fields that CarryOverFields compares with.
      auto fresh = FindCollectionByNameOrId((*found)->Id);
      if (!fresh) return Fail(fresh.error());
      const auto* fields = item.if_contains("fields");
      // An item without fields then means an empty list, so that of the stored fields only the
      // system ones return through CarryOverFields.
      if ((fields == nullptr || fields->is_null()) && delete_missing) {
        item["fields"] = boost::json::array();
      }
      if (auto r = (*fresh)->FromJSON(item); !r) return Fail(r.error());
      CarryOverFields(**fresh, **found, delete_missing);
      collection = std::move(*fresh);
    } else if (found.error().Is(dbx::ErrNoRows())) {
      auto decoded = CollectionFromJSON(item);
      if (!decoded) return Fail(decoded.error());
      collection = std::move(*decoded);
    } else {
      // Only "no rows" means a new collection; any other lookup error ends the import before
      // anything is written.
      return Fail(found.error());
    }
    collection->IntegrityChecks(false);
    by_id[collection->Id] = collection;
    imported.push_back(std::move(collection));
  }

  // Views last (they read the tables), then by creation and update time.
  std::stable_sort(imported.begin(), imported.end(), [](const auto& a, const auto& b) {
    // Table B, an older table A and a view V come out as A, B, V. Full ties keep the order of the
    // import.
    if (a->IsView() != b->IsView()) return !a->IsView();
    if (a->Created != b->Created) return a->Created < b->Created;
    return a->Updated < b->Updated;
  });

  return RunInTransaction([&](const App& tx) -> Result<> {
    // Read before the saves, because these versions are what the validation below compares the
    // imported ones with.
    std::vector<Collection> existing;
    if (auto r = tx.CollectionQuery().OrderBy({"updated ASC"}).All(existing); !r) return r;
    std::map<std::string, std::shared_ptr<const Collection>> stored;
    for (auto& c : existing) {
      auto shared = std::make_shared<Collection>(std::move(c));
      shared->IntegrityChecks(false);
      // System collections stay even when the import lacks them.
      if (delete_missing && !by_id.contains(shared->Id) && !shared->System) {
        if (auto d = tx.Delete(shared); !d) return d;
        continue;
      }
      stored.emplace(shared->Id, std::move(shared));
    }
    for (const auto& c : imported) {
      if (auto s = tx.SaveNoValidate(c); !s) {
        return Fail(Error::Wrapped(
            fmt::format("failed to save collection {:?}: {}", c->Name, s.error().Message()),
            s.error()));
      }
    }
    // Checked once all are saved, so that collections of the import may refer to each other; a
    // new one is its own stored version.
    for (const auto& c : imported) {
      auto found = stored.find(c->Id);
      // With a null original instead, the validator would take c for an unsaved collection and
      // find its id taken, by the very row saved above.
      std::shared_ptr<const Collection> original = found != stored.end() ? found->second : c;
      if (auto v = ValidateCollection(tx, nullptr, c, original); !v) {
        return Fail(ImportValidationError(*c, v.error()));
      }
    }
    return {};
  });
}

Result<> App::ImportCollectionsByMarshaledJSON(std::string_view raw, bool delete_missing) const {
  auto parsed = types::ParseJSON(raw);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_array()) return Fail("expected a JSON array of collections");
  std::vector<boost::json::object> items;
  for (const auto& item : parsed->get_array()) {
    // One entry of another kind refuses the whole list before any collection is touched. An empty
    // array passes here and fails in ImportCollections.
    if (!item.is_object()) return Fail("expected a JSON array of collection objects");
    items.push_back(item.get_object());
  }
  return ImportCollections(items, delete_missing);
}

}  // namespace kd::core
