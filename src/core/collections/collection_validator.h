// The check a collection passes before it is written: its identity, type and name against the
// stored version, its fields, its five rules, its index statements and the options of its type.
//
// Every failure comes back as one validation::Errors keyed by the collection's JSON keys; list
// entries (fields, indexes) are nested under their position as decimal text. Errors that are not
// about the collection (a failed query) are returned as they are.
#pragma once

#include <memory>

#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::core {

class App;
class Collection;
struct CollectionEvent;

// Checks collection against original, its stored version (null for a collection that was never
// saved). Nothing is written, but the collection may change in memory: a new collection whose
// generated id is taken moves on to a free one (its index names follow), and a view's fields are
// inferred again from its query.
Result<> ValidateCollection(const App& app, const ContextPtr& ctx,
                            const std::shared_ptr<Collection>& collection,
                            std::shared_ptr<const Collection> original);

// The OnCollectionValidate system handler: loads the stored version of a saved collection,
// validates against it and continues the chain only when the collection is valid.
Result<> ValidateCollectionOnSave(CollectionEvent& e);

}  // namespace kd::core
