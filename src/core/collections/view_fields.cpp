/*
 * Infers typed fields for the columns of a SELECT. ParseQueryToFields works from the query text:
 * it splits out columns and tables, loads the collections behind the tables and picks a field for
 * each column, with a JSON field where nothing better is known. CreateViewFields joins that map
 * with the columns SQLite reports, so names and order come from the database and types from the
 * text.
 */
#include "core/collections/view_fields.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "core/collections/collection.h"
#include "core/collections/view_query.h"
#include "dbx/builder.h"
#include "dbx/select_query.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"

namespace kd::core {
namespace {

namespace json = boost::json;

// Returns null when NewField does not know the type; ParseQueryToFields then falls back to a JSON
// field. The name argument replaces a name given in settings.
FieldPtr MakeField(std::string_view type, const std::string& name, json::object settings = {}) {
  FieldPtr f = NewField(type);
  if (!f) return nullptr;
  settings["name"] = name;
  (void)f->FromJSON(settings);
  return f;
}

FieldPtr JsonColumn(const std::string& name) { return MakeField("json", name, {{"maxSize", 1}}); }

// The field type of a CAST(... AS type) column, or empty when it is not one we map.
std::string CastType(std::string_view original) {
  // The whole expression must be the cast: CAST(price AS REAL) gives number, but CAST(price AS
  // REAL) + 1 gives an empty result. In nested casts the outermost type counts, because the match
  // before "as" is greedy.
  static const RE2 kCast(R"((?i)^cast\s*\(.*\s+as\s+(\w+)\s*\)$)");
  std::string target;
  if (!RE2::FullMatch(original, kCast, &target)) return "";
  target = strings::ToLowerASCII(target);
  if (target == "int" || target == "integer" || target == "real" || target == "decimal" ||
      target == "numeric") {
    return "number";
  }
  if (target == "bool" || target == "boolean") return "bool";
  if (target == "text") return "text";
  return "";
}

}  // namespace

Result<std::map<std::string, QueryField>> ParseQueryToFields(const App& app,
                                                             std::string_view select_query) {
  auto parsed = ParseQueryIdentifiers(select_query);
  if (!parsed) return Fail(parsed.error());

  // The collections named by the sources, by their alias.
  std::map<std::string, std::shared_ptr<const Collection>> by_alias;
  // Columns written without a table prefix are looked up in the first table of the query.
  std::string main_alias;
  std::vector<dbx::Arg> names;
  for (const auto& t : parsed->tables) {
    // A parenthesis in the alias marks an expression rather than a table name, so it is not looked
    // up as a collection.
    if (t.alias.find('(') != std::string::npos) continue;
    names.emplace_back(std::in_place_type<dbx::Value>, t.original);
  }
  if (!parsed->tables.empty()) main_alias = parsed->tables.front().alias;
  if (!names.empty()) {
    std::vector<Collection> found;
    auto r = app.CollectionQuery().AndWhere(dbx::In("name", names)).All(found);
    if (!r) return Fail(r.error());
    for (const auto& t : parsed->tables) {
      for (const auto& c : found) {
        // Keyed by alias, so a collection joined to itself gets two entries. A table that is no
        // collection gets none, and its plain columns become JSON fields.
        if (c.Name == t.original) by_alias[t.alias] = std::make_shared<const Collection>(c);
      }
    }
  }

  std::map<std::string, QueryField> out;
  for (const auto& column : parsed->columns) {
    std::string original = strings::ToLowerASCII(column.original);
    QueryField qf;
    // The alias decides before the expression does: whatever is selected as id becomes the primary
    // key text field.
    if (column.alias == "id") {
      qf.field = MakeField(
          "text", "id",
          {{"system", true}, {"required", true}, {"primaryKey", true}, {"pattern", "^[a-z0-9]+$"}});
    } else if (original.starts_with("count(") || original.starts_with("total(")) {
      qf.field = MakeField("number", column.alias);
    } else if (std::string cast = CastType(column.original); !cast.empty()) {
      qf.field = MakeField(cast, column.alias);
    } else {
      // With one dot, p.title means field title of alias p; with none, title belongs to the main
      // table. With more dots, the text before the first is taken as a field of the main table, so
      // meta.a.b looks up meta.
      std::string table_alias = main_alias;
      std::string field_name = column.original;
      auto dot = column.original.find('.');
      if (dot != std::string::npos && column.original.find('.', dot + 1) == std::string::npos) {
        table_alias = column.original.substr(0, dot);
        field_name = column.original.substr(dot + 1);
      } else if (dot != std::string::npos) {
        field_name = column.original.substr(0, dot);
      }
      auto source = by_alias.find(table_alias);
      if (source == by_alias.end()) {
        qf.field = JsonColumn(column.alias);
      } else if (field_name == "*") {
        // A star stands for several columns and so cannot be mapped to one field.
        return Fail("dynamic column names are not supported");
      } else {
        const auto& collection = source->second;
        FieldPtr match;
        for (const auto& f : collection->Fields.All()) {
          // Names are compared without ASCII case, as SQLite compares column names.
          if (strings::ToLowerASCII(f->GetName()) == strings::ToLowerASCII(field_name)) match = f;
        }
        if (!match) {
          // Computed expressions such as a + b land here, since no field has that name.
          qf.field = JsonColumn(column.alias);
        } else if (strings::ToLowerASCII(field_name) == "id") {
          // An id selected under another alias refers to a record of its collection, so it becomes
          // a relation to one record.
          qf.field = MakeField("relation", column.alias,
                               {{"collectionId", collection->Id}, {"maxSelect", 1}});
        } else {
          // A copy of the field as stored now, renamed to the column.
          auto fresh = app.FindCollectionByNameOrId(collection->Id);
          if (!fresh) return Fail(fresh.error());
          FieldPtr stored = (*fresh)->Fields.GetById(match->GetId());
          if (!stored) {
            return Failf("missing expected field {:?} ({:?}) in collection {:?}", match->GetName(),
                         match->GetId(), collection->Name);
          }
          FieldPtr clone = NewField(stored->Type());
          (void)clone->FromJSON(stored->ToJSON());
          clone->SetName(column.alias);
          // A new id keeps two columns copied from the same stored field apart.
          clone->SetId("_clone_" + security::PseudorandomString(4));
          qf.field = clone;
          // The origin is set only for copied fields. FindRecordByViewFile needs both members to
          // trace a column back to its collection.
          qf.collection = collection;
          qf.original = stored;
        }
      }
    }
    if (!qf.field) qf.field = JsonColumn(column.alias);
    // When an alias is repeated, the later column replaces the earlier one.
    out[column.alias] = std::move(qf);
  }
  return out;
}

Result<FieldsList> CreateViewFields(const App& app, std::string_view select_query) {
  auto query_fields = ParseQueryToFields(app, select_query);
  if (!query_fields) return Fail(query_fields.error());
  FieldsList fields;
  bool has_id = false;
  auto r = app.RunInTransaction([&](const App& tx) -> Result<> {
    auto info = QueryTableInfo(tx, select_query);
    if (!info) return Fail(info.error());
    for (const auto& column : *info) {
      if (column.Name == "id") has_id = true;
      auto it = query_fields->find(column.Name);
      // SQLite may report a name the parse did not produce, for example when it renames a
      // duplicate column; such a column becomes a JSON field.
      fields.Add(it != query_fields->end() ? it->second.field : JsonColumn(column.Name));
    }
    return {};
  });
  if (!r) return Fail(r.error());
  if (!has_id) {
    return Fail(
        "missing required id column (you can use `(ROW_NUMBER() OVER()) as id` if you don't "
        "have one)");
  }
  return fields;
}

}  // namespace kd::core
