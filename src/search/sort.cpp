/*
 * Parses sort text into SortField values and turns each one into an ORDER BY term. Parsing only
 * splits the text and reads the signs; names are judged later in BuildExpr, which handles the two
 * special keys itself and passes other names to the resolver. The two limit errors are single
 * shared instances, so Error::Is can recognise them.
 */
#include "search/sort.h"

#include <boost/json/value.hpp>

#include "tools/strings/strings.h"
#include "tools/types/quote.h"

namespace kd::search {

const Error& ErrSortExprLimit() {
  static const Error error = Error::Sentinel("max sort expressions limit reached");
  return error;
}

const Error& ErrSortFieldLengthLimit() {
  static const Error error = Error::Sentinel("max sort field length limit reached");
  return error;
}

namespace {

std::string_view TrimSpaces(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\n\r\v\f";
  size_t begin = text.find_first_not_of(kSpaces);
  // Blank text has to return here, because the length computed below needs a first and a last
  // non-space character.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpaces);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

kd::Result<std::string> SortField::BuildExpr(FieldResolver& resolver) const {
  // Only the two known words ever reach the SQL, whatever the direction holds.
  const std::string_view dir = strings::EqualFoldASCII(direction, kSortDesc) ? kSortDesc : kSortAsc;
  if (name == kRandomSortKey) return std::string("RANDOM()");
  if (name == kRowidSortKey) return "[[_rowid_]] " + std::string(dir);

  const std::string message = "invalid sort field " + types::QuoteGo(name);
  auto resolved = resolver.Resolve(name);
  // The resolver's error stays attached as the cause, though its text is not part of the new
  // message.
  if (!resolved) return Fail(Error::Wrapped(message, resolved.error()));
  // The term is returned as a bare string with no way to carry bound parameters, so a fragment
  // that has them is refused.
  if (resolved->Identifier.empty() || !resolved->Params.empty() ||
      strings::EqualFoldASCII(resolved->Identifier, "null")) {
    return Fail(message);
  }
  return resolved->Identifier + " " + std::string(dir);
}

std::vector<SortField> ParseSortFromString(std::string_view text) {
  std::vector<SortField> fields;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // Trimming before the sign test lets " -created" still sort descending. "-created, title"
    // gives created DESC and title ASC; empty text gives one field with an empty name.
    std::string_view part = TrimSpaces(text.substr(start, comma - start));
    SortField field;
    if (part.starts_with('-')) {
      field.name = part.substr(1);
      field.direction = kSortDesc;
    } else {
      field.name = part.starts_with('+') ? part.substr(1) : part;
      field.direction = kSortAsc;
    }
    fields.push_back(std::move(field));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const SortField& field) {
  json = boost::json::object{{"name", field.name}, {"direction", field.direction}};
}

}  // namespace kd::search
