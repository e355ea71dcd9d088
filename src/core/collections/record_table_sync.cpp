/*
 * Applies a collection definition to its SQLite table, either by creating the table or by altering
 * it step by step against the previous definition. Columns are matched by field id, so a changed
 * name becomes a rename that keeps the data. The order matters: old indexes go first, then the
 * table is renamed, columns are dropped, added and renamed, values are converted, and the new
 * indexes are built last on the final names. A failing step ends the work with its error, except
 * that index creation collects its failures first.
 */
#include "core/collections/record_table_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/collections/collection.h"
#include "core/db/db_index.h"
#include "core/fields/field.h"
#include "dbx/builder.h"
#include "tools/logger/logger.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

// A null field counts as not multiple, so a field with no previous version compares as single.
bool IsMultiple(const FieldPtr& field) {
  const auto* multi = field ? dynamic_cast<const MultiValuer*>(field.get()) : nullptr;
  return multi != nullptr && multi->IsMultiple();
}

// Keeps only success or failure of the query, so that schema steps chain as plain Result<> values.
Result<> Exec(dbx::Builder&, dbx::Query q) {
  auto r = q.Execute();
  if (!r) return Fail(r.error());
  return {};
}

// Creates every index of the collection on its table; failures by position under "indexes".
Result<> CreateIndexes(dbx::Builder& db, const Collection& collection) {
  auto errors = std::make_shared<validation::Errors>();
  for (size_t i = 0; i < collection.Indexes.size(); ++i) {
    Index index = ParseIndex(collection.Indexes[i]);
    // The table name in the stored statement is overridden, so the definition still applies after
    // the collection is renamed.
    index.TableName = collection.Name;
    if (!index.IsValid()) {
      errors->entries.emplace(std::to_string(i),
                              validation::FieldError{"validation_invalid_index_expression",
                                                     "Invalid CREATE INDEX expression."});
      // The loop goes on after a bad index, so one call reports the failures together: a bad
      // second index appears under "1".
      continue;
    }
    if (auto r = db.Exec(index.Build()); !r) {
      errors->entries.emplace(
          std::to_string(i),
          validation::FieldError{"validation_invalid_index_expression",
                                 fmt::format("Failed to create index {} - {}.", index.IndexName,
                                             r.error().Message())});
    }
  }
  if (errors->Empty()) return {};
  validation::Errors wrapper;
  wrapper.entries.emplace("indexes", std::shared_ptr<const validation::Errors>(errors));
  return Fail(wrapper.ToError());
}

// SQLite index names are unique across the database schema, so the name alone is enough to drop
// one. A statement that does not parse is passed over, as it yields no name to rely on.
Result<> DropIndexes(dbx::Builder& db, const Collection& collection) {
  for (const auto& statement : collection.Indexes) {
    Index index = ParseIndex(statement);
    if (!index.IsValid()) continue;
    if (auto r = db.Exec("DROP INDEX IF EXISTS " + db.QuoteColumnName(index.IndexName)); !r) {
      return r;
    }
  }
  return {};
}

// Rebuilds a column whose field changed between one value and a list of values, converting the
// stored values.
Result<> ConvertSingleMultiple(const App& app, dbx::Builder& db, const Collection& collection,
                               const Field& field, bool to_multiple) {
  struct View {
    std::string name, sql;
  };
  // The definitions must be read before the drops, because sqlite_master loses them together with
  // the views.
  std::vector<View> views;
  auto read =
      db.NewQuery("SELECT name, sql FROM sqlite_master WHERE type = 'view' AND sql is not null")
          .Rows([&views](const dbx::RowView& row) -> Result<> {
            views.push_back({row.Text(0).value_or(""), row.Text(1).value_or("")});
            return {};
          });
  if (!read) return read;
  // Views may read the column: drop them while it changes.
  for (const auto& v : views) {
    // With a view left in place, SQLite would rewrite its text to the temporary column name during
    // the rename and then refuse to drop that column.
    if (auto r = db.Exec("DROP VIEW IF EXISTS " + db.QuoteTableName(v.name)); !r) return r;
  }
  const std::string& name = field.GetName();
  // The old column moves aside under a random suffix and a fresh one takes its name with the new
  // column type. The old values stay readable until they are copied.
  std::string temp = "_" + name + security::PseudorandomString(5);
  if (auto r = Exec(db, db.RenameColumn(collection.Name, name, temp)); !r) return r;
  if (auto r = Exec(db, db.AddColumn(collection.Name, name, field.ColumnType(app))); !r) return r;

  std::string t = db.QuoteColumnName(temp);
  std::string copy;
  if (to_multiple) {
    // NULL and '' become '[]', cover.png becomes '["cover.png"]', and a value that already is a
    // JSON array is copied as it is.
    copy = fmt::format(
        "UPDATE {0} SET {1} = CASE WHEN COALESCE({2}, '') = '' THEN '[]' "
        "WHEN json_valid({2}) AND json_type({2}) = 'array' THEN {2} "
        "ELSE json_array({2}) END",
        db.QuoteTableName(collection.Name), db.QuoteColumnName(name), t);
  } else {
    // The path $[#-1] takes the last element: '["a","b"]' becomes b, so a is lost. NULL, '' and
    // '[]' become '', and a value that is not an array is kept.
    copy = fmt::format(
        "UPDATE {0} SET {1} = CASE WHEN COALESCE({2}, '') IN ('', '[]') THEN '' "
        "WHEN json_valid({2}) AND json_type({2}) = 'array' THEN "
        "COALESCE(json_extract({2}, '$[#-1]'), '') "
        "ELSE {2} END",
        db.QuoteTableName(collection.Name), db.QuoteColumnName(name), t);
  }
  if (auto r = db.Exec(copy); !r) return r;
  if (auto r = Exec(db, db.DropColumn(collection.Name, temp)); !r) return r;
  for (const auto& v : views) {
    // SQLite does not resolve the tables of a view when it is created, so views that read other
    // views can come back in any order.
    if (auto r = db.Exec(v.sql); !r) return r;
  }
  return {};
}

Result<> SyncInTransaction(const App& tx, const Collection& current, const Collection* old) {
  dbx::Builder& db = *tx.NonconcurrentDB();

  auto old_exists = old ? tx.TableExists(old->Name) : Result<bool>(false);
  if (!old_exists) return Fail(old_exists.error());
  // A previous definition whose table does not exist is handled like a new collection.
  if (!old || !*old_exists) {
    std::map<std::string, std::string> columns;
    for (const auto& f : current.Fields.All()) columns[f->GetName()] = f->ColumnType(tx);
    if (auto r = Exec(db, db.CreateTable(current.Name, columns)); !r) return r;
    return CreateIndexes(db, current);
  }

  // SQLite ignores ASCII case in table names, so going from Posts to posts is not a rename here.
  const bool renamed = !strings::EqualFoldASCII(old->Name, current.Name);
  // A difference anywhere in the fields rebuilds the indexes, since SQLite refuses to drop a
  // column that an index uses.
  const bool indexes_changed =
      renamed || old->Fields.String() != current.Fields.String() || old->Indexes != current.Indexes;
  if (indexes_changed) {
    if (auto r = DropIndexes(db, *old); !r) return r;
  }
  if (renamed) {
    // From here on the table goes by current.Name, which the column steps below rely on.
    if (auto r = Exec(db, db.RenameTable(old->Name, current.Name)); !r) return r;
  }

  // Columns by field id; new names go through temporary ones so that fields may swap names.
  for (const auto& old_field : old->Fields.All()) {
    // Dropping comes before adding and renaming, so that a new field can take the name of a
    // removed one.
    if (current.Fields.GetById(old_field->GetId())) continue;
    if (auto r = Exec(db, db.DropColumn(current.Name, old_field->GetName())); !r) {
      return Fail(Error::Wrapped(
          fmt::format("failed to drop column {} - {}", old_field->GetName(), r.error().Message()),
          r.error()));
    }
  }
  std::vector<std::pair<std::string, std::string>> pending;  // temporary -> final name
  for (const auto& field : current.Fields.All()) {
    FieldPtr old_field = old->Fields.GetById(field->GetId());
    // To swap title and summary, title first becomes summary plus a suffix and summary becomes
    // title plus a suffix. Both old names are then free, and the loop over pending removes the
    // suffixes.
    std::string temp = field->GetName() + security::PseudorandomString(5);
    if (old_field && old_field->GetName() != field->GetName()) {
      if (auto r = Exec(db, db.RenameColumn(current.Name, old_field->GetName(), temp)); !r) {
        return Fail(Error::Wrapped(fmt::format("failed to rename column {} - {}",
                                               old_field->GetName(), r.error().Message()),
                                   r.error()));
      }
      pending.emplace_back(temp, field->GetName());
    } else if (!old_field) {
      if (auto r = Exec(db, db.AddColumn(current.Name, temp, field->ColumnType(tx))); !r) {
        return Fail(Error::Wrapped(
            fmt::format("failed to add column {} - {}", field->GetName(), r.error().Message()),
            r.error()));
      }
      pending.emplace_back(temp, field->GetName());
    }
  }
  for (const auto& [temp, final_name] : pending) {
    if (auto r = Exec(db, db.RenameColumn(current.Name, temp, final_name)); !r) return r;
  }

  for (const auto& field : current.Fields.All()) {
    FieldPtr old_field = old->Fields.GetById(field->GetId());
    // A field just added has no old_field and so counts as single before. If it is multiple, it
    // goes through the conversion too, which turns empty values in existing rows into '[]'.
    bool was_multiple = IsMultiple(old_field);
    bool is_multiple = IsMultiple(field);
    if (was_multiple == is_multiple) continue;
    // The columns carry their final names by now, which the conversion needs because it finds the
    // column by the field's current name.
    auto r = tx.RunInTransaction([&](const App& nested) {
      return ConvertSingleMultiple(nested, *nested.NonconcurrentDB(), current, *field, is_multiple);
    });
    if (!r) return r;
  }

  if (indexes_changed) return CreateIndexes(db, current);
  return {};
}

}  // namespace

Result<> SyncRecordTableSchema(const App& app, const Collection& new_collection,
                               const Collection* old_collection) {
  if (new_collection.IsView()) return {};
  auto r = app.RunInTransaction(
      [&](const App& tx) { return SyncInTransaction(tx, new_collection, old_collection); });
  if (!r) return r;
  // This runs after the schema transaction has ended, so a failure here cannot undo the change and
  // is only logged.
  if (auto optimize = app.DB()->Exec("PRAGMA optimize"); !optimize) {
    app.Logger().Warn("Failed to run PRAGMA optimize after record table sync",
                      {{"error", optimize.error().Message()}});
  }
  return {};
}

}  // namespace kd::core
