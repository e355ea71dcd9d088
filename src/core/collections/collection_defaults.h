// The system fields and indexes every collection type must have.
#pragma once

namespace kd::core {

class Collection;

// Creates the missing system fields of the collection's type and forces the present ones into
// shape; auth collections also get the unique indexes on tokenKey and email.
void InitDefaultFields(Collection& collection);

}  // namespace kd::core
