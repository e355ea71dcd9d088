/*
 * Decides whether a collection may be saved, comparing it with its stored version or, when there
 * is none, with an empty collection of its type. Validation may change the collection passed in: a
 * taken generated id is replaced and a view's fields are inferred anew, both before the checks
 * that read them. The checks then run attribute by attribute, with their errors gathered by name
 * and joined with those of the type's own options. The save event enters through a handler that
 * loads the stored row itself, while other callers hand over the version to compare with.
 */
#include "core/collections/collection_validator.h"

#include <re2/re2.h>

#include <optional>
#include <string>

#include "core/app/app.h"
#include "core/app/events.h"
#include "core/collections/collection.h"
#include "core/collections/collection_hooks.h"
#include "core/collections/collection_schema_checks.h"
#include "core/collections/view_fields.h"
#include "core/fields/field_rules.h"
#include "core/records/record_field_resolver.h"
#include "dbx/builder.h"
#include "dbx/select_query.h"
#include "search/filter.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::core {
namespace {

using validation::FieldError;

// Both lengths are counted in code points, not bytes.
constexpr int64_t kMaxIdLength = 100;
constexpr int64_t kMaxNameLength = 255;
// Comparisons a rule may hold.
constexpr int kMaxRuleExpressions = 200;

Result<> Failed(FieldError error) { return Fail(error.ToError()); }

// RE2 takes \w as ASCII letters, digits and underscore: "posts_2" passes, "my-posts" and accented
// letters do not, nor does an empty text. The pattern is compiled once, at the first call.
bool IsWord(std::string_view text) {
  static const re2::RE2 kWord(R"(^\w+$)");
  return re2::RE2::FullMatch(text, kWord);
}

// Serves one validation. The checks read original_ without a null test, so it must be set;
// ValidateCollection sees to that.
class CollectionValidator {
 public:
  CollectionValidator(const App& app, const ContextPtr& ctx, std::shared_ptr<Collection> collection,
                      std::shared_ptr<const Collection> original)
      : app_(app), ctx_(ctx), new_(std::move(collection)), original_(std::move(original)) {}

  Result<> Run() {
    // Has to come before CheckId, which would otherwise refuse a generated id that is already
    // taken.
    if (original_->IsNew()) {
      if (auto r = UpdateGeneratedIdIfExists(app_, *new_); !r) return r;
    }
    // A failed inference is reported by the view query check.
    std::optional<Error> view_error;
    if (new_->IsView()) {
      // Done before the field checks, so that they see the columns of the current query. When it
      // fails, the view keeps the fields it came with and the checks run on those.
      auto fields = CreateViewFields(app_, new_->ViewQuery);
      if (fields) {
        new_->Fields = std::move(*fields);
      } else {
        view_error = fields.error();
      }
    }

    // Each attribute is checked even after another has failed, so the caller gets all the failing
    // attributes at once.
    validation::Collector errors;
    errors.Add("id", CheckId());
    errors.Add("system", CheckSystemFlag());
    errors.Add("type", CheckType());
    errors.Add("name", CheckName());
    errors.Add("fields", CheckCollectionFields(app_, ctx_, *new_, *original_));
    errors.Add("listRule", CheckRuleAttribute(new_->ListRule, original_->ListRule, false));
    errors.Add("viewRule", CheckRuleAttribute(new_->ViewRule, original_->ViewRule, false));
    errors.Add("createRule", CheckRuleAttribute(new_->CreateRule, original_->CreateRule, true));
    errors.Add("updateRule", CheckRuleAttribute(new_->UpdateRule, original_->UpdateRule, true));
    errors.Add("deleteRule", CheckRuleAttribute(new_->DeleteRule, original_->DeleteRule, true));
    errors.Add("indexes", CheckCollectionIndexes(app_, *new_, *original_));
    return validation::JoinValidationErrors(errors.Finish(), CheckTypeOptions(view_error));
  }

 private:
  // Asks the original, not new_: during an import new_ has already been written when it is
  // validated, so its own state would say nothing about an earlier version.
  bool Saved() const { return !original_->IsNew(); }
  bool SavedSystem() const { return Saved() && original_->System; }

  Result<> CheckId() const {
    const std::string& id = new_->Id;
    if (id.empty()) return Failed(validation::Required());
    // A stored id can only stay as it is, so length, pattern and the search for duplicates apply
    // to new collections alone. The search would find the collection's own row.
    if (Saved()) {
      if (id != original_->Id) return Failed(validation::ValuesMismatch());
      return {};
    }
    if (strings::CountCodePoints(id) > kMaxIdLength) {
      return Failed(validation::LengthOutOfRange(1, kMaxIdLength));
    }
    if (!IsWord(id)) return Failed(validation::MatchInvalid());
    auto exists = CollectionIdExists(app_, id);
    if (!exists) return Fail(exists.error());
    if (*exists) {
      return Failed(
          {"validation_invalid_or_existing_id", "The model id is invalid or already exists."});
    }
    return {};
  }

  Result<> CheckSystemFlag() const {
    // A new collection may set the flag either way; it is fixed from the first save on.
    if (Saved() && new_->System != original_->System) {
      return Failed({"validation_collection_system_flag_change",
                     "System collection state cannot be changed."});
    }
    return {};
  }

  Result<> CheckType() const {
    const std::string& type = new_->Type;
    if (type.empty()) return Failed(validation::Required());
    if (!new_->IsBase() && !new_->IsAuth() && !new_->IsView()) {
      return Failed(validation::InInvalid());
    }
    if (Saved() && type != original_->Type) {
      return Failed({"validation_collection_type_change", "Collection type cannot be changed."});
    }
    return {};
  }

  Result<> CheckName() const {
    const std::string& name = new_->Name;
    if (name.empty()) return Failed(validation::Required());
    if (strings::CountCodePoints(name) > kMaxNameLength) {
      return Failed(validation::LengthOutOfRange(1, kMaxNameLength));
    }
    if (HasVia(name)) return Failed(FoundVia());
    if (!IsWord(name)) return Failed(validation::MatchInvalid());
    // An exact comparison, so changing only the case of a system collection's name is refused too.
    if (SavedSystem() && name != original_->Name) {
      return Failed({"validation_collection_system_name_change",
                     "System collection name cannot be changed."});
    }
    // Left for last, so the database is asked only about names that are well formed.
    return CheckUniqueName();
  }

  Result<> CheckUniqueName() const {
    const std::string& name = new_->Name;
    // The stored id is excluded, so that a collection does not clash with itself when it keeps its
    // name.
    if (!app_.IsCollectionNameUnique(name, {original_->Id})) {
      return Failed({"validation_collection_name_exists",
                     "Collection name must be unique (case insensitive)."});
    }
    // Its own id does not count: that is no other collection.
    auto taken = name == original_->Id ? Result<bool>(false) : CollectionIdExists(app_, name);
    if (!taken) return Fail(taken.error());
    // Collections are looked up by name or id through one argument, so a name equal to another's
    // id would be ambiguous.
    if (*taken) {
      return Failed({"validation_collection_name_id_duplicate",
                     "The name must not match an existing collection id."});
    }
    // The collection's own table carries its stored name; any other table is not ours to take.
    if (name != original_->Name && app_.IsCollectionNameUnique(name) && app_.HasTable(name)) {
      // Reached only if no collection bears the name. When an import has already saved a rename
      // from "posts" to "articles", the row "articles" exists, and its table is not mistaken for
      // an internal one.
      return Failed({"validation_collection_name_invalid",
                     "The name shouldn't match with an existing internal table."});
    }
    return {};
  }

  // The rule compiled against the collection as it is about to be saved: hidden fields may be
  // used, there is no request to read.
  Result<> CheckRule(const std::optional<std::string>& rule) const {
    if (!rule || rule->empty()) return {};
    // Given new_, so a rule may use a field that is added in the same save.
    RecordFieldResolver resolver(app_, new_, nullptr, true);
    // Built only for its error; the expression itself is dropped.
    auto built = search::FilterData{*rule}.BuildExprWithLimit(resolver, kMaxRuleExpressions);
    if (!built) {
      return Failed(
          {"validation_invalid_rule", "Invalid rule. Raw error: " + built.error().Message()});
    }
    return {};
  }

  Result<> CheckRuleAttribute(const std::optional<std::string>& rule,
                              const std::optional<std::string>& stored,
                              bool blank_for_views) const {
    // Records of a view cannot be written, so its write rules must be null; even "" is refused.
    if (blank_for_views && new_->IsView() && rule) return Failed(validation::MustBeNil());
    if (auto r = CheckRule(rule); !r) return r;
    // Null and "" are different rules.
    if (SavedSystem() && rule != stored) {
      return Failed({"validation_collection_system_rule_change",
                     "System collection API rule cannot be changed."});
    }
    return {};
  }

  Result<> CheckTypeOptions(const std::optional<Error>& view_error) const {
    if (new_->IsAuth()) {
      // The pointers and the callback refer to this validator, so check is meant for this call
      // only. The stored options are passed just for saved system collections, null otherwise.
      AuthOptionsCheck check{
          .fields = &new_->Fields,
          .indexes = &new_->Indexes,
          .validate_rule = [this](const std::string& rule) { return CheckRule(rule); },
          .stored_system = SavedSystem() ? &original_->Auth : nullptr,
      };
      return new_->Auth.Validate(check);
    }
    if (new_->IsView()) {
      validation::Collector errors;
      // Tested first, so that an empty query is reported as missing and not as a failed inference.
      if (new_->ViewQuery.empty()) {
        errors.Add("viewQuery", validation::Required());
      } else if (view_error) {
        errors.Add("viewQuery", FieldError{"validation_invalid_view_query",
                                           "Invalid query - " + view_error->Message()});
      }
      return errors.Finish();
    }
    return {};
  }

  App app_;
  ContextPtr ctx_;
  std::shared_ptr<Collection> new_;
  std::shared_ptr<const Collection> original_;
};

}  // namespace

Result<> ValidateCollection(const App& app, const ContextPtr& ctx,
                            const std::shared_ptr<Collection>& collection,
                            std::shared_ptr<const Collection> original) {
  if (!collection) return Fail("missing collection");
  // Gives the checks something to compare with; as it is new, those meant for saved collections
  // are skipped.
  if (!original) original = NewCollection(collection->Type, "");
  return CollectionValidator(app, ctx, collection, std::move(original)).Run();
}

Result<> ValidateCollectionOnSave(CollectionEvent& e) {
  std::shared_ptr<const Collection> original;
  if (!e.collection->IsNew()) {
    auto stored = std::make_shared<Collection>();
    // Searched by the key of the last save, since the id in hand may have been edited. The row is
    // then still found and CheckId can report the mismatch.
    auto r = e.app.CollectionQuery()
                 .AndWhere(dbx::HashExp({{"id", dbx::Value{e.collection->LastSavedPK()}}}))
                 .Limit(1)
                 .One(static_cast<dbx::Scanner&>(*stored));
    if (!r) return Wrap(r.error(), "failed to fetch old collection state");
    original = std::move(stored);
  }
  if (auto r = ValidateCollection(e.app, e.context, e.collection, std::move(original)); !r) {
    return r;
  }
  // Called only once validation has passed; returning an error before it keeps the rest of the
  // save chain from running.
  return e.Next();
}

}  // namespace kd::core
