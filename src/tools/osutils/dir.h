// Moving the content of one directory into another.
#pragma once

#include <string>
#include <vector>

#include "tools/errors/error.h"

namespace kd::osutils {

// Moves every entry of src whose name is not in exclude into dest with rename(2) (so both must
// be on the same file system), creating dest (mode 0777 before the umask) when missing. When a
// move fails the entries already moved are moved back, dest is removed if this call created it
// and the rollback succeeded, and the failure is returned together with any rollback failures.
Result<> MoveDirContent(const std::string& src, const std::string& dest,
                        const std::vector<std::string>& exclude = {});

}  // namespace kd::osutils
