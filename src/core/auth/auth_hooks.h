// The system handlers of the auth records' companions: the records of "_authOrigins", "_mfas",
// "_otps" and "_externalAuths" name an auth collection and one of its records, are checked to do
// so, and go away with them; a new password forgets the record's devices and pending MFAs.
#pragma once

#include <string>
#include <vector>

namespace kd::core {

class App;

// Binds, at priority 99: the check that a record of the collection refers to an existing
// collection of one of the allowed types and to one of its records; the deletion of those
// records, in the same transaction, with the collection or the record they refer to.
void RecordRefHooks(const App& app, const std::string& collection_name,
                    std::vector<std::string> allowed_types);

void RegisterAuthHooks(const App& app);

}  // namespace kd::core
