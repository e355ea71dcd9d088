/*
 * Keeps header fields in a flat list and finds them by scanning it, ignoring ASCII case. Lookups
 * return views into the stored strings, so a later change to the list can leave them dangling. Set
 * and Add store names and values as given; canonical spelling and the removal of line breaks are
 * separate functions here.
 */
#include "tools/http/headers.h"

#include <algorithm>

#include "tools/strings/strings.h"

namespace kd::http {

namespace {

bool SameName(std::string_view a, std::string_view b) { return strings::EqualFoldASCII(a, b); }

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameName(f.name, name)) return f.value;
  }
  return {};
}

std::string_view Headers::Last(std::string_view name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (SameName(it->name, name)) return it->value;
  }
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& f : fields_) {
    if (SameName(f.name, name)) values.push_back(f.value);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.name, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (!SameName(it->name, name)) continue;
    // The first match keeps its place and its spelling of the name. Assigning before the erase
    // matters when value views a later duplicate, which is removed below.
    it->value.assign(value);
    fields_.erase(std::remove_if(it + 1, fields_.end(),
                                 [&](const Field& f) { return SameName(f.name, name); }),
                  fields_.end());
    return;
  }
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Both strings are copied before the list can grow, so the arguments may view fields already in
  // it.
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.name, name); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!std::all_of(key.begin(), key.end(), IsTokenChar)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Updated after every character, so a digit also uses up the upper-case position: "x-1a"
    // becomes "X-1a".
    upper = c == '-';
  }
  return key;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Replaced one for one, so the length stays the same and CR LF becomes two spaces.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace kd::http
