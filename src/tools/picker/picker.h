// The fields picker behind the "fields" query parameter: reduces a JSON answer to the keys a client
// names, optionally shortening HTML texts to plain excerpts.
//
// The fields text is a comma separated list of entries "path[:modifier]":
//   - a path names a key of each object ("title") or, with dots, a key inside the value of
//     another ("expand.author.name"); "*" names every key of its level that no other entry names;
//   - the only modifier is excerpt(max, withEllipsis?), which turns a text value into at most max
//     bytes of its plain text (see Excerpt); other values are left as they are.
// Keys that no entry names are removed; a key named exactly is kept whole, and a key named only
// through longer paths is kept and picked with the rest of those paths. Objects inside lists are
// picked one by one. A list page (an object with exactly the keys items, page, perPage,
// totalItems and totalPages) keeps its counters: only its items are picked. A key named exactly
// more than once takes the modifier of the last entry.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/picker/excerpt.h"

namespace kd::picker {

// Reduces data in place to the fields named by the text; kept values are moved, not copied. A text
// without any entry leaves data as it is. Fails, leaving data untouched, on a malformed entry or
// modifier.
Result<> Pick(boost::json::value& data, std::string_view fields);

}  // namespace kd::picker
