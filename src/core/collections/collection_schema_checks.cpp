/*
 * Decides whether a collection's fields and index statements are acceptable, alone and next to the
 * stored version. The field checks go from the shape of the list (duplicates, required fields)
 * through comparisons with the stored fields to each field's own settings, so later steps can rely
 * on earlier ones. The index checks parse every statement, compare it with its neighbours and with
 * the index names in sqlite_master, then look for the unique indexes that system fields need. Two
 * small helpers nest an error under a list position or a field name, which lets the caller see
 * which entry failed.
 */
#include "core/collections/collection_schema_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field_bool.h"
#include "core/fields/field_email.h"
#include "core/fields/field_password.h"
#include "core/fields/field_text.h"
#include "dbx/builder.h"
#include "dbx/select_query.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

using validation::FieldError;

// The error of the entry at position i, nested under key when one is given.
Result<> AtPosition(size_t i, FieldError error, const std::string& key = {}) {
  validation::Errors entry;
  if (key.empty()) {
    entry.entries.emplace(std::to_string(i), std::move(error));
    return Fail(entry.ToError());
  }
  // AtPosition(2, error, "name") gives {"2": {"name": error}}; without a key the error itself
  // stands under "2".
  validation::Errors inner;
  inner.entries.emplace(key, std::move(error));
  entry.entries.emplace(std::to_string(i), std::make_shared<const validation::Errors>(inner));
  return Fail(entry.ToError());
}

// For errors about a field known by its name instead of its position, such as {"email": error}
// from the auth field checks.
Result<> Under(const std::string& key, FieldError error) {
  validation::Errors errors;
  errors.entries.emplace(key, std::move(error));
  return Fail(errors.ToError());
}

// ---- fields

Result<> CheckFieldDuplicates(const Collection& c) {
  std::set<std::string> ids, names;
  const auto& fields = c.Fields.All();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    // Ids are compared exactly, names without regard to case, as SQLite does with column names.
    // With "Title" at 0 and "title" at 2, the error is put at position 2, the later of the pair.
    if (!ids.insert(f->GetId()).second) {
      return AtPosition(i,
                        {"validation_duplicated_field_id",
                         fmt::format("Duplicated or invalid field id {:?}", f->GetId())},
                        "id");
    }
    if (!names.insert(strings::ToLowerASCII(f->GetName())).second) {
      return AtPosition(i,
                        {"validation_duplicated_field_name",
                         "Duplicated or invalid field name {{.fieldName}}",
                         {{"fieldName", f->GetName()}}},
                        "name");
    }
  }
  return {};
}

// One system field an auth collection cannot do without.
struct RequiredAuthField {
  const char* name;
  const char* type;
  bool hidden;  // must also be hidden
  // Code and message for a field that is absent or of another type; wrong flags get the shared
  // errors of CheckMinFields.
  const char* missing_code;
  const char* missing_message;
};

constexpr RequiredAuthField kRequiredAuthFields[] = {
    {"password", PasswordField::kType, true, "validation_missing_password_field",
     "System \"password\" field is required."},
    {"tokenKey", TextField::kType, true, "validation_missing_tokenKey_field",
     "System \"tokenKey\" field is required."},
    {"email", EmailField::kType, false, "validation_missing_email_field",
     "System \"email\" field is required."},
    {"emailVisibility", BoolField::kType, false, "validation_missing_emailVisibility_field",
     "System \"emailVisibility\" field is required."},
    {"verified", BoolField::kType, false, "validation_missing_verified_field",
     "System \"verified\" field is required."},
};

Result<> CheckMinFields(const Collection& c) {
  if (c.Fields.Empty()) return Fail(validation::Required().ToError());
  // The cast gives null both for a missing "id" and for one that is not a text field, so a single
  // test covers them.
  const auto* id = dynamic_cast<const TextField*>(c.Fields.GetByName("id").get());
  if (id == nullptr || !id->GetPrimaryKey()) {
    return Fail(FieldError{"validation_missing_primary_key", "Missing or invalid \"id\" PK field."}
                    .ToError());
  }
  if (!c.IsAuth()) return {};
  for (const auto& want : kRequiredAuthFields) {
    FieldPtr f = c.Fields.GetByName(want.name);
    // A wrong type counts as missing: a text field called "email" gives
    // validation_missing_email_field.
    if (!f || f->Type() != want.type) {
      return Fail(FieldError{want.missing_code, want.missing_message}.ToError());
    }
    // Tested before the plain system check, so that "password" and "tokenKey" get the error that
    // names both flags.
    if (want.hidden && (!f->GetSystem() || !f->GetHidden())) {
      return Under(want.name, {"validation_must_be_system_and_hidden",
                               "The field must be marked as \"System\" and \"Hidden\"."});
    }
    if (!f->GetSystem()) {
      return Under(want.name,
                   {"validation_must_be_system", "The field must be marked as \"System\"."});
    }
  }
  return {};
}

Result<> EnsureNoSystemFieldsChange(const Collection& c, const Collection& original) {
  for (const auto& old : original.Fields.All()) {
    if (!old->GetSystem()) continue;
    // Matched by id, so a rename shows as the same id with another name. A field removed and made
    // again under its old name with a new id counts as deleted.
    FieldPtr now = c.Fields.GetById(old->GetId());
    if (!now || now->GetName() != old->GetName()) {
      return Fail(FieldError{"validation_system_field_change",
                             "System fields cannot be deleted or renamed."}
                      .ToError());
    }
  }
  return {};
}

Result<> EnsureNoFieldsTypeChange(const Collection& c, const Collection& original) {
  const auto& fields = c.Fields.All();
  for (size_t i = 0; i < fields.size(); ++i) {
    FieldPtr old = original.Fields.GetById(fields[i]->GetId());
    // A field whose id is not in the original is new and may have any type.
    if (old && old->Type() != fields[i]->Type()) {
      return AtPosition(i, {"validation_field_type_change", "Field type cannot be changed."});
    }
  }
  return {};
}

// Names the auth requests use for their own inputs.
Result<> CheckReservedAuthFieldNames(const Collection& c) {
  const auto& fields = c.Fields.All();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i]->GetName();
    if (name == "passwordConfirm" || name == "oldPassword") {
      return AtPosition(
          i, {"validation_reserved_field_name", "The field name is reserved and cannot be used."},
          "name");
    }
  }
  return {};
}

Result<> CheckFieldSettings(const App& app, const ContextPtr& ctx, const Collection& c) {
  // Unlike the other field checks, this one visits the whole list and reports the failures
  // together, each under its position. ValidateSettings gets the whole collection, because a
  // setting may depend on more than its own field.
  validation::Collector errors;
  const auto& fields = c.Fields.All();
  for (size_t i = 0; i < fields.size(); ++i) {
    errors.Add(std::to_string(i), fields[i]->ValidateSettings(ctx, app, c));
  }
  return errors.Finish();
}

// ---- indexes

// The statement with a fixed schema, index and table name: what the index does, not what it is
// called.
std::string Definition(Index index) {
  // The index is a copy, so the caller keeps its names. Indexes "a" and "b" of one table over the
  // same column give equal text here, while UNIQUE, the columns and the WHERE clause still tell
  // indexes apart.
  index.SchemaName = index.IndexName = index.TableName = "_";
  return index.Build();
}

// The index name used by an index of a table that is neither the old nor the new table of the
// collection: the name of that table, or nothing.
Result<std::string> ForeignIndexTable(const App& app, const Collection& c,
                                      const Collection& original, const std::string& index_name) {
  // SQLite keeps index names unique across the whole schema, not per table, hence the search
  // beyond the collection's own table. Both its names are left out because the table carries the
  // old one before a save and the new one after it, as when an import validates what it has
  // already saved.
  std::string table;
  auto r =
      app.DB()
          ->Select({"tbl_name"})
          .From({"sqlite_master"})
          .Where(dbx::NewExp("[[type]]='index' AND LOWER([[tbl_name]]) NOT IN ({:old}, {:new}) "
                             "AND LOWER([[name]])={:name}",
                             {{"old", strings::ToLowerASCII(original.Name)},
                              {"new", strings::ToLowerASCII(c.Name)},
                              {"name", strings::ToLowerASCII(index_name)}}))
          .Limit(1)
          .Row(table);
  // No row means that the name is free, which callers see as an empty string; other errors are
  // passed on.
  if (!r && r.error().Is(dbx::ErrNoRows())) return std::string();
  if (!r) return Fail(r.error());
  return table;
}

Result<> CheckIndexStatements(const App& app, const Collection& c, const Collection& original) {
  std::set<std::string> names, definitions;
  for (size_t i = 0; i < c.Indexes.size(); ++i) {
    Index index = ParseIndex(c.Indexes[i]);
    if (!index.IsValid()) {
      return AtPosition(
          i, {"validation_invalid_index_expression", "Invalid CREATE INDEX expression."});
    }
    // Lowercased, because SQLite ignores case in index names: "idx_A" and "idx_a" would collide
    // when created.
    if (!names.insert(strings::ToLowerASCII(index.IndexName)).second) {
      return AtPosition(i, {"validation_duplicated_index_name", "The index name already exists."});
    }
    auto used = ForeignIndexTable(app, c, original, index.IndexName);
    if (!used) return Fail(used.error());
    if (!used->empty()) {
      return AtPosition(i, {"validation_existing_index_name",
                            "The index name is already used in {{.usedTableName}} collection.",
                            {{"usedTableName", *used}}});
    }
    // Comes after the name checks, so it catches the same index listed twice under two different
    // names.
    if (!definitions.insert(Definition(index)).second) {
      return AtPosition(
          i, {"validation_duplicated_index_definition", "The index definition already exists."});
    }
  }
  return {};
}

// The index with the names and WHERE clause of base, and without collations and sort orders.
std::string Shape(Index index, const Index& base) {
  index.SchemaName = base.SchemaName;
  index.IndexName = base.IndexName;
  index.TableName = base.TableName;
  index.Where = base.Where;
  // "email COLLATE NOCASE DESC" and "email" become equal, but the column names, their order and
  // UNIQUE still count.
  for (auto& column : index.Columns) column.Collate = column.Sort = "";
  return index.Build();
}

// The column of a unique index that is a system field of the collection, if any.
const IndexColumn* SystemColumn(const Index& index, const Collection& c) {
  for (const auto& column : index.Columns) {
    for (const auto& f : c.Fields.All()) {
      // The result points into index, which must therefore outlive it.
      if (f->GetSystem() && strings::EqualFoldASCII(f->GetName(), column.Name)) return &column;
    }
  }
  return nullptr;
}

// A stored unique index over a system field guards what the system relies on: it may be renamed
// or re-collated, not dropped or changed.
Result<> CheckStoredSystemUniqueIndexes(const Collection& c, const Collection& original) {
  std::vector<Index> current;
  for (const auto& statement : c.Indexes) current.push_back(ParseIndex(statement));
  for (const auto& statement : original.Indexes) {
    Index old = ParseIndex(statement);
    // A stored statement that is not unique, or cannot be parsed, guards nothing and is passed
    // over.
    if (!old.Unique || !old.IsValid()) continue;
    // The flags of the stored version decide, so clearing "System" on the new version does not
    // release the index.
    const IndexColumn* column = SystemColumn(old, original);
    if (column == nullptr) continue;
    const std::string want = Shape(old, old);
    // For a stored unique index over "email", a unique one with another name and COLLATE NOCASE is
    // accepted. A non-unique one, or one over "email" and "name", is not.
    bool kept = std::ranges::any_of(
        current, [&](const Index& now) { return now.IsValid() && Shape(now, old) == want; });
    if (!kept) {
      return Fail(FieldError{"validation_invalid_unique_system_field_index",
                             "Unique index definition on system fields ({{.fieldName}}) is "
                             "invalid or missing.",
                             {{"fieldName", column->Name}}}
                      .ToError());
    }
  }
  return {};
}

}  // namespace

Result<> CheckCollectionFields(const App& app, const ContextPtr& ctx, const Collection& c,
                               const Collection& original) {
  // Goes first, because the checks after it look fields up by name or id and need each to mean one
  // field.
  if (auto r = CheckFieldDuplicates(c); !r) return r;
  if (auto r = CheckMinFields(c); !r) return r;
  // The fields of a view are inferred from its query, so they may change freely with it.
  if (!c.IsView()) {
    if (!original.IsNew()) {
      if (auto r = EnsureNoSystemFieldsChange(c, original); !r) return r;
    }
    // Needs no test for a new collection, since fields without a counterpart in the original pass.
    if (auto r = EnsureNoFieldsTypeChange(c, original); !r) return r;
  }
  if (c.IsAuth()) {
    if (auto r = CheckReservedAuthFieldNames(c); !r) return r;
  }
  return CheckFieldSettings(app, ctx, c);
}

Result<> CheckCollectionIndexes(const App& app, const Collection& c, const Collection& original) {
  // A view with an empty list goes on, and the loops below have nothing to look at.
  if (c.IsView() && !c.Indexes.empty()) {
    return Fail(
        FieldError{"validation_indexes_not_supported", "View collections don't support indexes."}
            .ToError());
  }
  if (auto r = CheckIndexStatements(app, c, original); !r) return r;
  if (!original.IsNew()) {
    if (auto r = CheckStoredSystemUniqueIndexes(c, original); !r) return r;
  }
  if (c.IsAuth()) {
    // Required of new collections too, which the check of stored indexes skips. "tokenKey" is
    // looked for first, so when both are missing its error is the one returned.
    for (const char* field : {"tokenKey", "email"}) {
      if (FindSingleColumnUniqueIndex(c.Indexes, field)) continue;
      return Fail(FieldError{
          "validation_missing_required_unique_index",
          "Missing required unique index for field \"{{.fieldName}}\".",
          {{"fieldName",
            field}}}.ToError());
    }
  }
  return {};
}

}  // namespace kd::core
