/*
 * Traces a file column of a view back to the collection that stores it, then finds the record
 * there that holds the file name. Each round parses the current view's query and moves to the
 * collection the column was copied from, until that collection is not a view. The stored field
 * then decides how the file name is compared.
 */
#include "core/collections/view_file.h"

#include <fmt/format.h>

#include "core/collections/collection.h"
#include "core/collections/view_fields.h"
#include "core/fields/field.h"
#include "core/records/record.h"
#include "dbx/builder.h"
#include "dbx/select_query.h"

namespace kd::core {
namespace {

// The first view counts as level 1, so a chain of five views resolves and a sixth fails. The limit
// also ends a cycle of views.
constexpr int kMaxViewLevels = 5;

}  // namespace

Result<std::shared_ptr<Record>> FindRecordByViewFile(const App& app,
                                                     std::string_view view_name_or_id,
                                                     std::string_view file_field,
                                                     std::string_view filename) {
  auto view = app.FindCachedCollectionByNameOrId(view_name_or_id);
  if (!view) return Fail(view.error());
  if (!(*view)->IsView()) return Fail("not a view collection");

  // Follow the field through views of views down to the collection that stores it.
  std::shared_ptr<const Collection> current = *view;
  std::string field_name(file_field);
  std::shared_ptr<const Collection> source;
  FieldPtr source_field;
  for (int level = 1;; ++level) {
    if (level > kMaxViewLevels) {
      return Fail("reached the max recursion level of view collection file field queries");
    }
    auto fields = ParseQueryToFields(app, current->ViewQuery);
    if (!fields) return Fail(fields.error());
    const QueryField* match = nullptr;
    for (const auto& [alias, qf] : *fields) {
      // Computed and JSON fallback columns have no origin and therefore never match.
      if (qf.field && qf.field->GetName() == field_name && qf.collection && qf.original) {
        match = &qf;
      }
    }
    if (match == nullptr) return Fail("no query file field found");
    if (!match->collection->IsView()) {
      source = match->collection;
      source_field = match->original;
      break;
    }
    current = match->collection;
    // Each level may rename the column, so the next query is searched for the name used there.
    field_name = match->original->GetName();
  }

  auto db = app.DB();
  const auto* multi = dynamic_cast<const MultiValuer*>(source_field.get());
  const std::string column = source_field->GetName();
  auto q = db->Select({db->QuoteTableName(source->Name) + ".*"}).From({source->Name}).Limit(1);
  // json_each yields a row per stored name, so '["a.png","b.png"]' matches either one. A plain
  // value that is not JSON is wrapped in an array first.
  if (multi != nullptr && multi->IsMultiple()) {
    q.InnerJoin(fmt::format("json_each(CASE WHEN json_valid([[{0}]]) THEN [[{0}]] ELSE "
                            "json_array([[{0}]]) END) _je_file",
                            column),
                nullptr);
    q.Where(dbx::NewExp("[[_je_file.value]] = {:filename}", {{"filename", std::string(filename)}}));
  } else {
    q.Where(dbx::HashExp({{column, dbx::Value{std::string(filename)}}}));
  }
  auto record = std::make_shared<Record>(source);
  if (auto r = q.One(static_cast<dbx::Scanner&>(*record)); !r) return Fail(r.error());
  return record;
}

}  // namespace kd::core
