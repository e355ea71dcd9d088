/*
 * Brings a collection's fields and indexes up to the minimum its type needs, adding to what is
 * there instead of replacing it. Each system field is described by two sets of JSON settings, one
 * for a newly made field and one forced on a field already present, and Ensure picks between them.
 * Views are left alone, other types get the id field, and auth collections then get their account
 * fields before their unique indexes are looked for.
 */
#include "core/collections/collection_defaults.h"

#include <boost/json/value.hpp>

#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// A system field: how it is made when missing and what is forced when present. Settings go
// through the fields' own JSON readers, so this needs no knowledge of the field classes.
struct SystemField {
  const char* name;
  const char* type;
  json::object when_created;
  // Holds just the settings that must not drift. A setting given only in when_created, such as the
  // password's min of 8, is a starting value, and later runs leave a changed one as it is.
  json::object when_present;
  bool first = false;
};

void Ensure(Collection& c, const SystemField& spec) {
  FieldPtr present = c.Fields.GetByName(spec.name);
  // A field with the right name but another type does not count as present and goes on to the
  // creation branch.
  if (present && present->Type() == spec.type) {
    (void)present->FromJSON(spec.when_present);
    return;
  }
  FieldPtr field = NewField(spec.type);
  if (!field) return;
  json::object settings = spec.when_created;
  settings["name"] = spec.name;
  (void)field->FromJSON(settings);
  if (spec.first) {
    c.Fields.AddAt(0, {field});
  } else {
    c.Fields.Add(field);
  }
}

void EnsureIdField(Collection& c) {
  constexpr char kPattern[] = "^[a-z0-9]+$";
  FieldPtr present = c.Fields.GetByName("id");
  json::object when_present = {
      {"system", true}, {"required", true}, {"primaryKey", true}, {"hidden", false}};
  // A custom id pattern survives: the default is forced only when the current one is missing, not
  // a string or empty.
  if (present && present->Type() == "text") {
    auto current = present->ToJSON();
    const auto* pattern = current.if_contains("pattern");
    if (pattern == nullptr || !pattern->is_string() || pattern->get_string().empty()) {
      when_present["pattern"] = kPattern;
    }
  }
  Ensure(c, {"id",
             "text",
             {{"system", true},
              {"required", true},
              {"primaryKey", true},
              {"hidden", false},
              {"min", 15},
              {"max", 15},
              {"pattern", kPattern},
              {"autogeneratePattern", "[a-z0-9]{15}"}},
             when_present,
             true});
}

bool HasSingleColumnUniqueIndex(const Collection& c, std::string_view column) {
  return FindSingleColumnUniqueIndex(c.Indexes, column).has_value();
}

// An existing unique index on the column alone is enough, so repeated runs add no second one. The
// collection's name goes into the statements and must be set before this runs.
void EnsureAuthIndexes(Collection& c) {
  if (!HasSingleColumnUniqueIndex(c, "tokenKey")) {
    std::string name = c.FieldIndexName("tokenKey");
    c.Indexes.push_back("CREATE UNIQUE INDEX `" + name + "` ON `" + c.Name + "` (`tokenKey`)");
  }
  if (!HasSingleColumnUniqueIndex(c, "email")) {
    std::string name = c.FieldIndexName("email");
    // The WHERE clause keeps empty emails out of the index, so two records with '' can coexist
    // while a repeated real address is refused.
    c.Indexes.push_back("CREATE UNIQUE INDEX `" + name + "` ON `" + c.Name +
                        "` (`email`) WHERE `email` != ''");
  }
}

}  // namespace

void InitDefaultFields(Collection& c) {
  if (c.IsView()) return;
  EnsureIdField(c);
  if (!c.IsAuth()) return;
  Ensure(c, {"password",
             "password",
             {{"system", true}, {"hidden", true}, {"required", true}, {"min", 8}},
             {{"system", true}, {"hidden", true}, {"required", true}}});
  Ensure(c, {"tokenKey",
             "text",
             {{"system", true},
              {"hidden", true},
              {"required", true},
              {"min", 30},
              {"max", 60},
              {"autogeneratePattern", "[a-zA-Z0-9]{50}"}},
             {{"system", true}, {"hidden", true}, {"required", true}}});
  Ensure(c, {"email",
             "email",
             {{"system", true}, {"required", true}},
             {{"system", true}, {"hidden", false}}});
  Ensure(c, {"emailVisibility", "bool", {{"system", true}}, {{"system", true}}});
  Ensure(c, {"verified", "bool", {{"system", true}}, {{"system", true}}});
  EnsureAuthIndexes(c);
}

}  // namespace kd::core
