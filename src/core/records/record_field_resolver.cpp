/*
 * Turns a dotted path from a filter or rule, be it a column, a relation chain, an @request value
 * or an @collection reference, into an SQL identifier with bound parameters. Resolve checks the
 * path against the allowed patterns, then a fresh FieldPathRunner walks it step by step and adds
 * the LEFT JOINs it needs to the resolver's shared list. Beside that main chain the runner builds
 * a parallel one under separate aliases, which can become a sub-query giving the values of a
 * multi-valued operand. UpdateQuery copies the joins gathered so far onto the query, so it has to
 * run after the paths are resolved.
 */
#include "core/records/record_field_resolver.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <mutex>

#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field.h"
#include "core/fields/field_json.h"
#include "core/fields/field_number.h"
#include "core/fields/field_relation.h"
#include "core/records/record.h"
#include "tools/list/list.h"
#include "tools/logger/logger.h"
#include "tools/types/json_text.h"

namespace kd::core {

namespace json = boost::json;
using search::ResolverResult;

namespace {

// A forward relation step is refused once its zero-based position in the walked path reaches this
// number, so positions 0 to 5 may be relations. Prefixes such as "@request.auth" are cut off
// before counting.
constexpr int kMaxNestedRelations = 6;

// These paths are answered from the request itself without a join; other auth paths join the auth
// record's table. The whole name is compared, modifier included, so "@request.auth.email:lower"
// isn't a match and takes the join route.
const std::vector<std::string> kPlainRequestAuthFields = {
    "@request.auth.id",    "@request.auth.collectionId",    "@request.auth.collectionName",
    "@request.auth.email", "@request.auth.emailVisibility", "@request.auth.verified"};

using search::SafeName;

std::string Column(std::string_view alias, std::string_view column) {
  return fmt::format("[[{}.{}]]", SafeName(alias), SafeName(column));
}

// json_each needs valid JSON, so a column holding a bare id such as abc is first wrapped into a
// one-element array. ["a","b"] gives two rows and abc gives one, which lets single and multiple
// values share the same join. Empty text isn't valid JSON either and yields one row holding ''.
std::string JSONEach(std::string_view alias, std::string_view column) {
  std::string c = Column(alias, column);
  return fmt::format("json_each(CASE WHEN json_valid({0}) THEN {0} ELSE json_array({0}) END)", c);
}

// Unlike JSONEach, this treats NULL and empty text as an empty array, so they count as 0 and not
// 1. Other text that isn't JSON counts as one element.
std::string JSONArrayLength(std::string_view alias, std::string_view column) {
  std::string c = Column(alias, column);
  return fmt::format(
      "json_array_length(CASE WHEN json_valid({0}) THEN {0} ELSE (CASE WHEN {0} = '' OR {0} IS "
      "NULL THEN json_array() ELSE json_array({0}) END) END)",
      c);
}

// "name:modifier" -> name and modifier; an element with several ":" keeps them all.
std::pair<std::string, std::string> SplitModifier(std::string_view element) {
  // "title:lower" gives "title" and "lower". "title:" gives an empty modifier, the same as writing
  // none.
  size_t colon = element.find(':');
  if (colon == std::string_view::npos || element.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(element), ""};
  }
  return {std::string(element.substr(0, colon)), std::string(element.substr(colon + 1))};
}

bool KnownModifier(std::string_view m) {
  return m.empty() || m == "isset" || m == "length" || m == "each" || m == "lower";
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and empty text gives one empty part, so the
// result has at least one element.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (true) {
    size_t at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Asks how this field is set up, while SupportsMultiValue asks only whether its type is able to
// hold several values. A field of such a type that is limited to one value passes that test but
// fails this one.
bool IsMultiValued(const Field& field) {
  const auto* multi = dynamic_cast<const MultiValuer*>(&field);
  return multi && multi->IsMultiple();
}

bool SupportsMultiValue(const Field& field) {
  return dynamic_cast<const MultiValuer*>(&field) != nullptr;
}

dbx::Value ToSQLValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return dbx::Value{};
    case json::kind::bool_:
      return dbx::Value{v.get_bool()};
    case json::kind::int64:
      return dbx::Value{v.get_int64()};
    case json::kind::uint64:
      return dbx::Value{static_cast<double>(v.get_uint64())};
    case json::kind::double_:
      return dbx::Value{v.get_double()};
    case json::kind::string:
      return dbx::Value{std::string(v.get_string())};
    default:
      // Arrays and objects end up here and are bound as their JSON text.
      return dbx::Value{types::WriteJSON(v)};
  }
}

// Strings are returned bare because WriteJSON would put quotes around them, and null becomes empty
// text, not the word null.
std::string TextOf(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  return types::WriteJSON(v);
}

// The sub-query with every value of a multi-valued operand, one row each.
struct MultiMatch {
  // The outer query's name for the base table; the sub-query is tied to the outer row through its
  // id.
  std::string base_alias;
  std::string from_table;
  std::string from_alias;
  // Order matters: a join's ON condition may refer to the aliases of joins before it.
  std::vector<RecordFieldResolver::Join> joins;
  // Values that only the sub-query needs. They join the query's parameters when the expression is
  // built.
  dbx::Params params;
  std::string value;
};

class MultiMatchExpression final : public dbx::Expression {
 public:
  explicit MultiMatchExpression(MultiMatch mm) : mm_(std::move(mm)) {}

  std::string Build(const dbx::Dialect& dialect, dbx::Params& params) const override {
    // Without these three names the sub-query can't be tied to an outer row, so a condition that
    // is never true takes its place.
    if (mm_.base_alias.empty() || mm_.from_table.empty() || mm_.from_alias.empty()) return "0=1";
    // In fmt a doubled brace prints one brace, so {{{{{}}}}} filled with posts prints {{posts}}.
    std::string sql = fmt::format("SELECT {} as [[multiMatchValue]] FROM {{{{{}}}}} {{{{{}}}}}",
                                  mm_.value, SafeName(mm_.from_table), SafeName(mm_.from_alias));
    for (const auto& join : mm_.joins) {
      sql += " LEFT JOIN ";
      // A parenthesis marks a table function such as json_each(...), which must go in as written;
      // a plain table name is cleaned and wrapped in braces. UpdateQuery applies the same test, so
      // the two must change together.
      sql += join.table.find('(') != std::string::npos ? join.table
                                                       : "{{" + SafeName(join.table) + "}}";
      sql += " {{" + SafeName(join.alias) + "}}";
      if (join.on) {
        std::string on = join.on->Build(dialect, params);
        // A condition that builds to empty text is left out, since ON with nothing after it is
        // invalid SQL.
        if (!on.empty()) sql += " ON " + on;
      }
    }
    // Limits the sub-query to the record the outer query is looking at. With posts as the base
    // this compares the id of __mm_posts with the id of posts; without it the values of all
    // records would be mixed together.
    sql +=
        fmt::format(" WHERE {} = {}", Column(mm_.from_alias, "id"), Column(mm_.base_alias, "id"));
    for (const auto& [name, value] : mm_.params) params.insert_or_assign(name, value);
    return sql;
  }

 private:
  MultiMatch mm_;
};

// "comments_via_post" splits into "comments" and "post". The first group is greedy, so
// "a_via_b_via_c" splits at the last "_via_" into "a_via_b" and "c".
const RE2& BackRelationPattern() {
  static const RE2 pattern(R"(^(\w+)_via_(\w+)$)");
  return pattern;
}

// RE2 objects can be neither copied nor moved, hence a pointer for each. The finished set is
// const, so several resolvers can share it.
std::shared_ptr<const Patterns> Compile(const std::vector<std::string>& patterns) {
  auto compiled = std::make_shared<Patterns>();
  compiled->reserve(patterns.size());
  for (const auto& p : patterns) compiled->push_back(std::make_unique<const RE2>(p));
  return compiled;
}

}  // namespace

// Plain paths match the first pattern, and the rest each demand a fixed "@" prefix. Those that
// take a field path must end in a word character, so "@request.auth." is refused, and so is
// "@request.method:lower" because that pattern allows nothing after the name.
const std::vector<std::string>& DefaultRecordAllowedFields() {
  static const std::vector<std::string> patterns = {
      R"(^\w+[\w\.\:]*$)",
      R"(^\@request\.context$)",
      R"(^\@request\.method$)",
      R"(^\@request\.auth\.[\w\.\:]*\w+$)",
      R"(^\@request\.body\.[\w\.\:]*\w+$)",
      R"(^\@request\.query\.[\w\.\:]*\w+$)",
      R"(^\@request\.headers\.[\w\.\:]*\w+$)",
      R"(^\@collection\.\w+(\:\w+)?\.[\w\.\:]*\w+$)",
  };
  return patterns;
}

// ---- one resolution

class FieldPathRunner {
 public:
  FieldPathRunner(RecordFieldResolver& resolver, std::string_view name)
      : r_(resolver), name_(name), allow_hidden_(resolver.allow_hidden_fields_) {
    // The sub-query reads the base table a second time under the "__mm_" alias, so its columns
    // can't be confused with those of the outer query, which keeps the plain name.
    const std::string base = r_.base_collection_->Name;
    mm_.base_alias = base;
    mm_.from_table = base;
    mm_.from_alias = "__mm_" + base;
  }

  Result<ResolverResult> Run() {
    std::vector<std::string> parts = Split(name_, '.');
    if (parts.empty()) return Failf("failed to resolve field \"{}\"", name_);
    if (parts[0] == "@collection") return ProcessCollection(parts);
    if (parts[0] == "@request") {
      // With no request information an @request path is NULL and not an error, so the same rule
      // can still be resolved.
      if (!r_.request_info_) return ResolverResult{.Identifier = "NULL"};
      // From here on an unknown last field or a missing back relation gives NULL instead of an
      // error, and hidden fields may be read. Both flags last for this path only.
      nullify_misses_ = true;
      allow_hidden_ = true;
      if (name_.starts_with("@request.auth.")) return ProcessRequestAuth(parts);
      // Only body fields that the base collection knows get special treatment. If author is a
      // relation, "@request.body.author.name" reads the submitted author from the database, and
      // "@request.body.tags:each" goes to ProcessBodyModifier. "@request.body.title" and
      // "@request.body.title:isset" fall through to the static lookup.
      if (name_.starts_with("@request.body.") && parts.size() > 2) {
        auto [field_name, modifier] = SplitModifier(parts[2]);
        if (FieldPtr field = r_.base_collection_->Fields.GetByName(field_name)) {
          if (field->Type() == RelationField::kType && parts.size() > 3) {
            return ProcessBodyRelation(parts, *field);
          }
          if (parts.size() == 3 &&
              (modifier == "each" || modifier == "length" || modifier == "lower")) {
            return ProcessBodyModifier(*field, modifier);
          }
        }
      }
      // Drops "@request", so "@request.query.page" is looked up as "query", then "page".
      return ProcessStaticRequest({parts.begin() + 1, parts.end()});
    }
    active_ = r_.base_collection_;
    alias_ = r_.base_collection_->Name;
    mm_alias_ = mm_.from_alias;
    return ProcessPath(parts);
  }

 private:
  // The expression gets a copy of mm_, so its joins and selected value must be complete by now.
  // When no step asked for multi-match, the joins collected in mm_ are simply not used.
  ResolverResult Finish(ResolverResult result) {
    if (with_multi_match_) result.MultiMatch = std::make_shared<MultiMatchExpression>(mm_);
    return result;
  }

  // An existing alias is replaced where it stands, so joins that refer to it still come after it.
  void AddMMJoin(RecordFieldResolver::Join join) {
    for (auto& existing : mm_.joins) {
      if (existing.alias == join.alias) {
        existing = std::move(join);
        return;
      }
    }
    mm_.joins.push_back(std::move(join));
  }

  // Both chains: the main query's joins and the multi-match sub-query's.
  void JoinBoth(
      const std::string& table, const std::string& alias, const std::string& mm_alias,
      const std::function<dbx::ExpressionPtr(const std::string&, const std::string&)>& on) {
    r_.RegisterJoin({table, alias, on ? on(alias_, alias) : nullptr});
    AddMMJoin({table, mm_alias, on ? on(mm_alias_, mm_alias) : nullptr});
  }

  // ---- @collection.<name>[:<alias>].<field>...

  Result<ResolverResult> ProcessCollection(const std::vector<std::string>& parts) {
    if (parts.size() < 3) return Failf("invalid @collection field path in \"{}\"", name_);
    allow_hidden_ = true;
    // "@collection.posts:p.title" gives the collection "posts" and the alias "p".
    auto [collection_name, alias] = SplitModifier(parts[1]);
    std::shared_ptr<const Collection> collection;
    const auto& base = r_.base_collection_;
    if (base->Name == collection_name || base->Id == collection_name) {
      collection = base;
    } else if (auto found = r_.app_.FindCachedCollectionByNameOrId(collection_name)) {
      collection = *found;
    } else {
      return Failf("failed to load collection \"{}\" from field path \"{}\"", collection_name,
                   name_);
    }
    // Paths without an alias share one join per collection name. Writing "posts:a" and "posts:b"
    // gives two joins of the same table, so a filter can speak of two different records.
    std::string table_alias = alias.empty() ? "__collection_" + SafeName(collection_name)
                                            : "__collection_alias_" + SafeName(alias);
    // There is no ON condition because this table has no link to the base record: each base row
    // meets each row here until the filter's own conditions narrow it. One base row can thus have
    // many values, which is why multi-match is switched on.
    r_.RegisterJoin({collection->Name, table_alias, nullptr});
    AddMMJoin({collection->Name, "__mm" + table_alias, nullptr});
    with_multi_match_ = true;
    active_ = collection;
    alias_ = table_alias;
    mm_alias_ = "__mm" + table_alias;
    return ProcessPath({parts.begin() + 2, parts.end()});
  }

  // ---- @request.auth.*

  Result<ResolverResult> ProcessRequestAuth(const std::vector<std::string>& parts) {
    const auto& auth = r_.request_info_->Auth;
    // Without an auth record its fields count as NULL, so no join is needed.
    if (!auth || !auth->Collection()) return ResolverResult{.Identifier = "NULL"};
    if (std::find(kPlainRequestAuthFields.begin(), kPlainRequestAuthFields.end(), name_) !=
        kPlainRequestAuthFields.end()) {
      return ProcessStaticRequest({parts.begin() + 1, parts.end()});
    }
    const auto& collection = auth->Collection();
    const std::string alias = "__auth_" + SafeName(collection->Name);
    // The alias is the same for each auth path but the parameter name is requested anew. A later
    // path therefore replaces the earlier join, and the new ON condition brings its own parameter,
    // so the result needn't list it.
    const std::string id_param = r_.NextName("auth", 8);
    dbx::Params params{{id_param, dbx::Value{auth->GetString("id")}}};
    r_.RegisterJoin({collection->Name, alias,
                     dbx::NewExp(Column(alias, "id") + " = {:" + id_param + "}", params)});
    AddMMJoin({collection->Name, "__mm_" + alias,
               dbx::NewExp(Column("__mm_" + alias, "id") + " = {:" + id_param + "}", params)});
    active_ = collection;
    alias_ = alias;
    mm_alias_ = "__mm_" + alias;
    return ProcessPath({parts.begin() + 2, parts.end()});
  }

  // ---- @request.body.<relation>.<...>

  Result<ResolverResult> ProcessBodyRelation(const std::vector<std::string>& parts,
                                             const Field& field) {
    const auto* relation = dynamic_cast<const RelationField*>(&field);
    if (!relation) return Failf("failed to initialize data relation field \"{}\"", field.GetName());
    auto target = r_.app_.FindCachedCollectionByNameOrId(relation->CollectionId);
    if (!target) {
      return Failf("failed to load collection \"{}\" from data field \"{}\"",
                   relation->CollectionId, field.GetName());
    }
    // The ids come from the submitted body and not from a stored record, so the path describes the
    // relation as the request wants to set it.
    const json::value* submitted = r_.request_info_->Body.if_contains(field.GetName());
    std::vector<std::string> ids =
        submitted ? list::ToUniqueStringSlice(*submitted) : std::vector<std::string>{};
    // Stops before a join is registered, so an absent or empty relation leaves the query as it
    // was.
    if (ids.empty()) return ResolverResult{.Identifier = "NULL"};
    std::vector<dbx::Arg> values;
    values.reserve(ids.size());
    for (auto& id : ids) values.emplace_back(std::in_place_type<dbx::Value>, std::move(id));
    const std::string alias =
        "__data_" + SafeName((*target)->Name) + "_" + SafeName(field.GetName());
    const std::string mm_alias =
        "__data_mm_" + SafeName((*target)->Name) + "_" + SafeName(field.GetName());
    r_.RegisterJoin({(*target)->Name, alias, dbx::In(alias + ".id", values)});
    AddMMJoin({(*target)->Name, mm_alias, dbx::In(mm_alias + ".id", values)});
    if (relation->IsMultiple()) with_multi_match_ = true;
    active_ = *target;
    alias_ = alias;
    mm_alias_ = mm_alias;
    // Skips "@request", "body" and the relation name. Run sends only paths of more than three
    // parts here, so at least one part is left to walk.
    return ProcessPath({parts.begin() + 3, parts.end()});
  }

  // ---- @request.body.<field>:<each|length|lower>

  Result<ResolverResult> ProcessBodyModifier(const Field& field, const std::string& modifier) {
    const std::string& name = field.GetName();
    const json::object& body = r_.request_info_->Body;
    const json::value* submitted = body.if_contains(name);
    // A missing field is lowered as empty text here, whereas in ProcessStaticRequest a missing
    // value becomes NULL.
    if (modifier == "lower") {
      const std::string param = r_.NextName("infoLower" + SafeName(name), 6);
      return ResolverResult{
          .Identifier = "LOWER({:" + param + "})",
          .Params = {{param, dbx::Value{submitted ? TextOf(*submitted) : std::string()}}}};
    }
    if (!SupportsMultiValue(field)) {
      return Failf("field \"{}\" doesn't support multivalue operations", name);
    }
    // Brings the input into one form: an array is kept, a single value becomes an array of one,
    // and a missing or null field becomes an empty array.
    json::array values;
    if (submitted && submitted->is_array()) {
      values = submitted->get_array();
    } else if (submitted && !submitted->is_null()) {
      values.push_back(*submitted);
    }
    // The count is known already, so it is written as a literal: ["a","b"] gives 2 and a missing
    // field gives 0, with no join or parameter.
    if (modifier == "length") return ResolverResult{.Identifier = std::to_string(values.size())};

    const std::string encoded = types::WriteJSON(values);
    const std::string param = r_.NextName("dataEach", 6);
    const std::string alias = "__dataEach_" + SafeName(name) + "_je";
    // SQL spreads the bound JSON text into one row per submitted value. This join has no ON
    // condition to carry the parameter, so its value travels in the result's Params.
    r_.RegisterJoin({"json_each({:" + param + "})", alias, nullptr});
    ResolverResult result{.Identifier = Column(alias, "value"),
                          .Params = {{param, dbx::Value{encoded}}}};
    if (IsMultiValued(field)) {
      // The sub-query has its own parameter name because its value is kept in mm_.params and bound
      // only when the sub-query is built.
      const std::string mm_param = "mm" + param;
      const std::string mm_alias = "__mm" + alias;
      AddMMJoin({"json_each({:" + mm_param + "})", mm_alias, nullptr});
      mm_.params.insert_or_assign(mm_param, dbx::Value{encoded});
      mm_.value = Column(mm_alias, "value");
      with_multi_match_ = true;
    }
    return Finish(std::move(result));
  }

  // ---- @request.<context|method|query...|headers...|body...|auth.(plain)>

  Result<ResolverResult> ProcessStaticRequest(std::vector<std::string> path) {
    if (path.empty()) return ResolverResult{.Identifier = "NULL"};
    // The modifier is taken off before the lookup; otherwise "title:isset" would be searched for
    // as a key.
    auto [last, modifier] = SplitModifier(path.back());
    if (!KnownModifier(modifier)) return Failf("unknown modifier in \"{}\"", name_);
    path.back() = last;

    const json::value* value = Lookup(path);
    // Only the presence of the key counts, so a field submitted as null is TRUE. Without "isset",
    // null and missing both become NULL.
    if (modifier == "isset") return ResolverResult{.Identifier = value ? "TRUE" : "FALSE"};
    if (!value || value->is_null()) return ResolverResult{.Identifier = "NULL"};

    dbx::Value sql_value;
    if (value->is_string()) {
      sql_value = dbx::Value{std::string(value->get_string())};
      // Query and header values are text, which would compare badly with a number column. If the
      // last part names a number field of the base collection, "12.5" is bound as the number 12.5.
      // "12abc" stays text, because the parse must use up the whole string.
      FieldPtr field = r_.base_collection_->Fields.GetByName(last);
      if (field && field->Type() == NumberField::kType) {
        std::string_view text = value->get_string();
        double number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
          sql_value = dbx::Value{number};
        }
      }
    } else {
      sql_value = ToSQLValue(*value);
    }
    const std::string param = r_.NextName("f", 8);
    std::string identifier = "{:" + param + "}";
    if (modifier == "lower") identifier = "LOWER(" + identifier + ")";
    return ResolverResult{.Identifier = std::move(identifier),
                          .Params = {{param, std::move(sql_value)}}};
  }

  // The value at the path of the static request information; null when it is missing.
  const json::value* Lookup(const std::vector<std::string>& path) {
    // At each step object is set if the current value is an object and null otherwise. For
    // "body.tags.1" the walk goes through two objects, then takes index 1 of the array. The
    // returned pointer leads into the resolver's stored request information and isn't owned by the
    // caller.
    const json::value* current = nullptr;
    const json::object* object = &r_.StaticRequestInfo();
    for (size_t i = 0; i < path.size(); ++i) {
      const std::string& key = path[i];
      if (object) {
        current = object->if_contains(key);
        if (!current) return LogMiss(fmt::format("invalid key path - missing key \"{}\"", key));
      } else if (current && current->is_array()) {
        size_t index = 0;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
        // The entire part must be a valid index, so "1x", "-1" and a number past the end are all
        // misses.
        if (ec != std::errc() || end != key.data() + key.size() ||
            index >= current->get_array().size()) {
          return LogMiss(
              fmt::format("invalid key path - invalid or missing array index \"{}\"", key));
        }
        current = &current->get_array()[index];
      } else {
        return LogMiss(fmt::format("expected map or array, got {}",
                                   current ? types::WriteJSON(*current) : "null"));
      }
      object = current->is_object() ? &current->get_object() : nullptr;
    }
    return current;
  }

  // A miss is an ordinary outcome for optional input, hence the debug level. Returning null lets
  // Lookup log and leave in one statement.
  const json::value* LogMiss(const std::string& error) {
    r_.app_.Logger().Debug("resolveStaticRequestField graceful fallback", {{"error", error}});
    return nullptr;
  }

  // ---- field paths

  Result<ResolverResult> ProcessPath(const std::vector<std::string>& parts) {
    if (parts.empty()) return Failf("failed to resolve field \"{}\"", name_);
    // Each step but the last moves the walk to another collection, and the last one names the
    // column. From posts, "author.team.name" joins posts_author, then posts_author_team, and reads
    // name from the latter.
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string& prop = parts[i];
      if (i + 1 == parts.size()) return ProcessLast(prop);

      FieldPtr field = active_->Fields.GetByName(prop);
      // A real field goes first, so one whose own name looks like a back relation is still treated
      // as a field.
      if (!field) {
        auto done = ProcessBackRelation(prop);
        if (!done) return Fail(done.error());
        if (*done) return ResolverResult{.Identifier = "NULL"};
        continue;
      }
      if (field->GetHidden() && !allow_hidden_) {
        return Failf("non-filterable field \"{}\"", prop);
      }
      // Whatever follows a JSON field is a path inside its value, so the walk ends here. This
      // comes before the nesting limit because those parts aren't relations.
      if (field->Type() == JSONField::kType) {
        std::string path;
        for (size_t j = i + 1; j < parts.size(); ++j) {
          const std::string& element = parts[j];
          bool numeric =
              !element.empty() && std::all_of(element.begin(), element.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
          // Digits become an array index and other parts are joined with dots: "items", "0",
          // "name" gives "items[0].name", and a leading "0" gives "[0]" without a dot.
          if (numeric) {
            path += "[" + element + "]";
          } else {
            if (!path.empty()) path += ".";
            path += element;
          }
        }
        ResolverResult result{
            .Identifier = JSONExtract(SafeName(alias_) + "." + SafeName(prop), path),
            .NoCoalesce = true};
        mm_.value = JSONExtract(SafeName(mm_alias_) + "." + SafeName(prop), path);
        return Finish(std::move(result));
      }
      if (static_cast<int>(i) >= kMaxNestedRelations) {
        return Failf("max nested relations reached for field \"{}\"", prop);
      }
      if (field->Type() != RelationField::kType) {
        return Failf("field \"{}\" is not a valid relation", prop);
      }
      const auto* relation = dynamic_cast<const RelationField*>(field.get());
      if (!relation) return Failf("failed to initialize relation field \"{}\"", prop);
      auto target = r_.app_.FindCachedCollectionByNameOrId(relation->CollectionId);
      if (!target) return Failf("failed to load field \"{}\" collection", prop);

      // The column of a single relation already holds the target's id, so "author.id" reads it
      // directly and saves a join. A multiple relation holds a list and can't take this shortcut.
      if (!relation->IsMultiple() && i + 2 == parts.size() && parts[i + 1] == "id") {
        ResolverResult result{.Identifier = Column(alias_, prop)};
        mm_.value = Column(mm_alias_, prop);
        return Finish(std::move(result));
      }

      // The alias spells out the route taken, so "author.name" and "author.email" both arrive at
      // posts_author and share one join.
      const std::string new_alias = alias_ + "_" + SafeName(prop);
      const std::string new_mm_alias = mm_alias_ + "_" + SafeName(prop);
      if (relation->IsMultiple()) {
        // A multiple relation needs two joins: this one spreads the stored ids into rows, and the
        // next finds the target record for each. They must be registered in this order, because
        // the second condition reads the first one's value column.
        r_.RegisterJoin({JSONEach(alias_, prop), new_alias + "_je", nullptr});
        r_.RegisterJoin(
            {(*target)->Name, new_alias,
             dbx::NewExp(Column(new_alias, "id") + " = " + Column(new_alias + "_je", "value"))});
        AddMMJoin({JSONEach(mm_alias_, prop), new_mm_alias + "_je", nullptr});
        AddMMJoin({(*target)->Name, new_mm_alias,
                   dbx::NewExp(Column(new_mm_alias, "id") + " = " +
                               Column(new_mm_alias + "_je", "value"))});
        with_multi_match_ = true;
      } else {
        r_.RegisterJoin({(*target)->Name, new_alias,
                         dbx::NewExp(Column(new_alias, "id") + " = " + Column(alias_, prop))});
        AddMMJoin({(*target)->Name, new_mm_alias,
                   dbx::NewExp(Column(new_mm_alias, "id") + " = " + Column(mm_alias_, prop))});
      }
      active_ = *target;
      alias_ = new_alias;
      mm_alias_ = new_mm_alias;
    }
    return Failf("failed to resolve field \"{}\"", name_);
  }

  // A back-relation "<collection>_via_<field>" as the next step; true when it resolves to NULL
  // (a missing part behind "@request").
  Result<bool> ProcessBackRelation(const std::string& prop) {
    std::string collection_name, field_name;
    if (!RE2::FullMatch(prop, BackRelationPattern(), &collection_name, &field_name)) {
      return Failf("failed to resolve field \"{}\"", prop);
    }
    auto back = r_.app_.FindCachedCollectionByNameOrId(collection_name);
    if (!back) {
      if (nullify_misses_) return true;
      return Failf("failed to load back relation field \"{}\" collection", prop);
    }
    FieldPtr field = (*back)->Fields.GetByName(field_name);
    if (!field) {
      if (nullify_misses_) return true;
      return Failf("missing back relation field \"{}\"", field_name);
    }
    if (field->Type() != RelationField::kType) {
      return Failf("invalid back relation field \"{}\"", field_name);
    }
    const auto* relation = dynamic_cast<const RelationField*>(field.get());
    if (!relation) return Failf("failed to initialize back relation field \"{}\"", field_name);
    if (field->GetHidden() && !allow_hidden_) {
      return Failf("non-filterable back relation field \"{}\"", field_name);
    }
    // The field must point at the collection the walk is in now, or its ids would be compared with
    // those of some other collection.
    if (relation->CollectionId != active_->Id) {
      return Failf("invalid collection reference of a back relation field \"{}\"", field_name);
    }
    // Even if each record holds one id, many records may hold the same one. Only a unique index on
    // a single relation limits the join to one row, as when each user has at most one profile.
    const bool multiple =
        relation->IsMultiple() || !FindSingleColumnUniqueIndex((*back)->Indexes, field_name);
    const std::string new_alias = alias_ + "_" + SafeName(prop);
    const std::string new_mm_alias = mm_alias_ + "_" + SafeName(prop);
    // Called once for each chain, with that chain's aliases. In the multiple case the active id is
    // looked for among the values spread from the column, so a record that lists the id twice is
    // still joined once. JSONEach also copes with a bare id, which covers single relations without
    // a unique index.
    auto on = [&](const std::string& active_alias, const std::string& alias) {
      if (!multiple) {
        return dbx::NewExp(Column(alias, field_name) + " = " + Column(active_alias, "id"));
      }
      const std::string je = alias + "_je";
      return dbx::NewExp(fmt::format("{} IN (SELECT {} FROM {} {{{{{}}}}})",
                                     Column(active_alias, "id"), Column(je, "value"),
                                     JSONEach(alias, field_name), je));
    };
    r_.RegisterJoin({(*back)->Name, new_alias, on(alias_, new_alias)});
    AddMMJoin({(*back)->Name, new_mm_alias, on(mm_alias_, new_mm_alias)});
    if (multiple) with_multi_match_ = true;
    active_ = *back;
    alias_ = new_alias;
    mm_alias_ = new_mm_alias;
    return false;
  }

  Result<ResolverResult> ProcessLast(const std::string& element) {
    auto [name, modifier] = SplitModifier(element);
    if (!KnownModifier(modifier)) return Failf("unknown modifier in \"{}\"", name_);
    FieldPtr field = active_->Fields.GetByName(name);
    if (!field) {
      // Reached with an unknown name behind "@request", where a miss isn't an error.
      if (nullify_misses_) return ResolverResult{.Identifier = "NULL"};
      return Failf("unknown field \"{}\"", name);
    }
    if (field->GetHidden() && !allow_hidden_) return Failf("non-filterable field \"{}\"", name);

    const bool multiple = IsMultiValued(*field);
    if (modifier == "length" && SupportsMultiValue(*field)) {
      ResolverResult result{.Identifier = JSONArrayLength(alias_, name)};
      mm_.value = JSONArrayLength(mm_alias_, name);
      return Finish(std::move(result));
    }
    if (modifier == "each" && SupportsMultiValue(*field)) {
      // The alias follows from the field, so using the same ":each" twice in one filter reuses the
      // join.
      const std::string je = alias_ + "_" + SafeName(name) + "_je";
      r_.RegisterJoin({JSONEach(alias_, name), je, nullptr});
      ResolverResult result{.Identifier = Column(je, "value")};
      if (multiple) {
        const std::string mm_je = mm_alias_ + "_" + SafeName(name) + "_je";
        AddMMJoin({JSONEach(mm_alias_, name), mm_je, nullptr});
        mm_.value = Column(mm_je, "value");
        with_multi_match_ = true;
      }
      return Finish(std::move(result));
    }

    ResolverResult result{.Identifier = Column(alias_, name)};
    mm_.value = Column(mm_alias_, name);
    // Tests the resolver's own setting and not allow_hidden_, so email stays guarded on @request
    // and @collection paths as well, although these turn hidden fields on.
    if (active_->IsAuth() && name == "email" && !r_.allow_hidden_fields_) {
      const std::string visible = Column(alias_, "emailVisibility") + " = TRUE";
      // Ties the visibility test to the finished condition, so a record that keeps its email
      // private can't match whichever operator is used. The text is captured by value because the
      // callback runs after this method has returned.
      result.AfterBuild = [visible](dbx::ExpressionPtr condition) {
        return dbx::Enclose(dbx::And({std::move(condition), dbx::NewExp(visible)}));
      };
    }
    // Replaces the plain column with the whole JSON value. This must come before the "lower" step,
    // which wraps whatever identifier is set by then.
    if (field->Type() == JSONField::kType) {
      result.Identifier = JSONExtract(SafeName(alias_) + "." + SafeName(name), "");
      result.NoCoalesce = true;
      mm_.value = JSONExtract(SafeName(mm_alias_) + "." + SafeName(name), "");
    }
    if (modifier == "lower") {
      result.Identifier = "LOWER(" + result.Identifier + ")";
      mm_.value = "LOWER(" + mm_.value + ")";
    }
    return Finish(std::move(result));
  }

  // Joins are written through this reference, so the runner must not outlive its resolver.
  RecordFieldResolver& r_;
  std::string name_;
  // Starts with the resolver's setting; @request and @collection paths turn it on for themselves
  // alone.
  bool allow_hidden_;
  bool nullify_misses_ = false;
  bool with_multi_match_ = false;
  // The collection the next part is looked up in. It and the two aliases below describe the same
  // step, so they must be changed together.
  std::shared_ptr<const Collection> active_;
  std::string alias_;
  std::string mm_alias_;
  MultiMatch mm_;
};

// ---- resolver

RecordFieldResolver::RecordFieldResolver(App app, std::shared_ptr<const Collection> base_collection,
                                         std::shared_ptr<const RequestInfo> request_info,
                                         bool allow_hidden_fields)
    : app_(std::move(app)),
      base_collection_(std::move(base_collection)),
      request_info_(std::move(request_info)),
      allowed_fields_(DefaultAllowedFields()),
      allowed_patterns_(DefaultPatterns()),
      allow_hidden_fields_(allow_hidden_fields) {}

// Built on first use: most filters and rules never name a request value.
const json::object& RecordFieldResolver::StaticRequestInfo() {
  // Covers two cases: the object is built already, or there is no request and a shared empty
  // object is returned.
  if (static_request_info_ || !request_info_) {
    static const json::object kEmpty;
    return static_request_info_ ? *static_request_info_ : kEmpty;
  }
  json::object& info = static_request_info_.emplace();
  info["context"] = request_info_->Context;
  info["method"] = request_info_->Method;
  json::object query, headers;
  // If a name occurs twice, the later value wins.
  for (const auto& [k, v] : request_info_->Query) query[k] = v;
  for (const auto& [k, v] : request_info_->Headers) headers[k] = v;
  info["query"] = std::move(query);
  info["headers"] = std::move(headers);
  info["body"] = request_info_->Body;
  // The key exists even without an auth record, so looking it up gives null and not a missing key.
  info["auth"] = nullptr;
  if (const auto& auth = request_info_->Auth; auth && auth->Collection()) {
    // Visibility is changed on a clone, so the request's own auth record keeps its settings.
    RecordPtr visible = auth->Clone();
    visible->Unhide(auth->Collection()->Fields.FieldNames());
    visible->IgnoreEmailVisibility(true);
    info["auth"] = visible->ToJSON();
  }
  return info;
}

// The default patterns, shared and compiled once for every resolver.
const std::shared_ptr<const std::vector<std::string>>& RecordFieldResolver::DefaultAllowedFields() {
  static const auto fields =
      std::make_shared<const std::vector<std::string>>(DefaultRecordAllowedFields());
  return fields;
}

const std::shared_ptr<const Patterns>& RecordFieldResolver::DefaultPatterns() {
  static const auto compiled = Compile(DefaultRecordAllowedFields());
  return compiled;
}

void RecordFieldResolver::SetAllowedFields(std::vector<std::string> patterns) {
  // Compiling comes first because the next line moves the patterns away. Both lines create new
  // objects, so the defaults shared with other resolvers don't change.
  allowed_patterns_ = Compile(patterns);
  allowed_fields_ = std::make_shared<const std::vector<std::string>>(std::move(patterns));
}

Result<ResolverResult> RecordFieldResolver::Resolve(std::string_view name) {
  bool allowed = false;
  for (const auto& pattern : *allowed_patterns_) {
    // The whole name must match; a pattern that fits only part of it isn't enough.
    if (RE2::FullMatch(name, *pattern)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) return Failf("failed to resolve field \"{}\"", name);
  FieldPathRunner runner(*this, name);
  return runner.Run();
}

Result<> RecordFieldResolver::UpdateQuery(dbx::SelectQuery& query) {
  if (joins_.empty()) return {};
  // A join can repeat a base row, once per matching row: a post joined to three tags would be
  // returned three times without DISTINCT.
  query.Distinct(true);
  for (const auto& join : joins_) {
    std::string table =
        join.table.find('(') != std::string::npos ? join.table : "{{" + SafeName(join.table) + "}}";
    query.LeftJoin(table + " " + SafeName(join.alias), join.on);
  }
  return {};
}

void RecordFieldResolver::RegisterJoin(Join join) {
  // The alias is cleaned before the comparison, so two spellings that clean to the same name count
  // as one join. Replacing in place keeps the join ahead of those that depend on it.
  join.alias = SafeName(join.alias);
  for (auto& existing : joins_) {
    if (existing.alias == join.alias) {
      existing = std::move(join);
      return;
    }
  }
  joins_.push_back(std::move(join));
}

}  // namespace kd::core
