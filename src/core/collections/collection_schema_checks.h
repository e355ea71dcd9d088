// The checks of a collection's fields and index statements against its stored version, for the
// collection validator. Each returns the error of its attribute alone (a validation::FieldError,
// nested validation::Errors by list position, or a plain error), to be put under "fields" or
// "indexes"; each stops at its first failing rule.
#pragma once

#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::core {

class App;
class Collection;

// original is the stored version, or an empty collection of the same type for a new one.
Result<> CheckCollectionFields(const App& app, const ContextPtr& ctx, const Collection& collection,
                               const Collection& original);
Result<> CheckCollectionIndexes(const App& app, const Collection& collection,
                                const Collection& original);

}  // namespace kd::core
