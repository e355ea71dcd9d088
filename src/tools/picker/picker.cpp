#include "tools/picker/picker.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/strings/strings.h"
#include "tools/tokenizer/tokenizer.h"
#include "tools/types/quote.h"

namespace kd::picker {
namespace {

namespace json = boost::json;

struct ExcerptModifier {
  size_t max;
  bool with_ellipsis;
};

struct Entry {
  std::vector<std::string> path;  // the dot separated elements
  std::optional<ExcerptModifier> modifier;
};

// A whole decimal number, optionally signed; nothing for any other text.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The spellings of true; every other text is false.
bool ParseBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
         text == "True";
}

Result<ExcerptModifier> ParseModifier(std::string_view expression) {
  tokenizer::Tokenizer tokenizer(
      expression, {.separators = {U'(', U')', U',', U' '}, .ignore_parenthesis = true});
  auto tokens = tokenizer.ScanAll();
  if (!tokens || tokens->empty()) {
    return Failf("invalid or empty modifier expression {}", types::QuoteGo(expression));
  }
  const std::string& name = tokens->front();
  if (name != "excerpt") return Failf("missing or invalid modifier {}", types::QuoteGo(name));
  std::span<const std::string> args(tokens->begin() + 1, tokens->end());
  if (args.empty()) return Fail("max argument is required - expected (max, withEllipsis?)");
  if (args.size() > 2) return Fail("too many arguments - expected (max, withEllipsis?)");
  std::optional<int64_t> max = ParseInt(args[0]);
  if (!max || *max <= 0) return Fail("max argument must be > 0");
  return ExcerptModifier{static_cast<size_t>(*max), args.size() > 1 && ParseBool(args[1])};
}

Result<std::vector<Entry>> ParseFields(std::string_view fields) {
  auto tokens = tokenizer::Tokenizer(fields).ScanAll();
  if (!tokens) return Fail(tokens.error());
  std::vector<Entry> entries;
  entries.reserve(tokens->size());
  for (std::string_view token : *tokens) {
    Entry entry;
    std::string_view key = token;
    if (size_t colon = token.find(':'); colon != std::string_view::npos) {
      key = token.substr(0, colon);
      auto modifier = ParseModifier(strings::TrimUnicodeSpace(token.substr(colon + 1)));
      if (!modifier) return Fail(modifier.error());
      entry.modifier = *modifier;
    }
    key = strings::TrimUnicodeSpace(key);
    for (size_t start = 0;;) {
      size_t dot = key.find('.', start);
      entry.path.emplace_back(key.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void ApplyModifier(const Entry& entry, json::value& value) {
  if (!entry.modifier || !value.is_string()) return;
  json::string& text = value.get_string();
  std::string excerpt = Excerpt(text, entry.modifier->max, entry.modifier->with_ellipsis);
  text.assign(excerpt.data(), excerpt.size());
}

// What the entries ask of the keys at one depth of the paths. The level below a key is built the
// first time a value needs it and then serves every object of a list, so the cost follows the
// data that is there rather than the length of the paths.
class Level {
 public:
  Level(std::span<const Entry* const> entries, size_t depth) : depth_(depth) {
    for (const Entry* entry : entries) {
      const std::string& key = entry->path[depth];
      bool last = entry->path.size() == depth + 1;
      if (last && key == "*") {
        star_ = entry;
        continue;
      }
      Child& child = children_[key];
      if (last) {
        child.exact = entry;
      } else {
        child.deeper.push_back(entry);
      }
    }
  }

  void Pick(json::value& value) {
    if (json::object* object = value.if_object()) {
      PickObject(*object);
    } else if (json::array* array = value.if_array()) {
      for (json::value& item : *array) Pick(item);
    }
  }

 private:
  struct Child {
    const Entry* exact = nullptr;      // the last entry that names the key itself
    std::vector<const Entry*> deeper;  // entries that name something inside its value
    std::unique_ptr<Level> below;      // built from deeper on first use
  };

  // Whether the member stays; a kept value is changed in place as the entries ask.
  bool PickMember(json::key_value_pair& member) {
    auto it = children_.find(std::string_view(member.key()));
    if (it == children_.end()) {
      if (star_ == nullptr) return false;
      ApplyModifier(*star_, member.value());
      return true;
    }
    Child& child = it->second;
    if (child.exact != nullptr) {
      ApplyModifier(*child.exact, member.value());
    } else {
      if (!child.below) child.below = std::make_unique<Level>(child.deeper, depth_ + 1);
      child.below->Pick(member.value());
    }
    return true;
  }

  void PickObject(json::object& object) {
    // The kept members move to a new object once the first one is dropped: erasing would keep
    // the order only at a cost per removed key, and an object that keeps everything is left
    // alone.
    std::optional<json::object> picked;
    size_t index = 0;
    for (json::key_value_pair& member : object) {
      if (PickMember(member)) {
        if (picked) picked->emplace(member.key(), std::move(member.value()));
      } else if (!picked) {
        picked.emplace(object.storage());
        picked->reserve(object.size() - 1);
        for (auto it = object.begin(); it != object.begin() + index; ++it) {
          picked->emplace(it->key(), std::move(it->value()));
        }
      }
      ++index;
    }
    if (picked) object = std::move(*picked);
  }

  size_t depth_;
  const Entry* star_ = nullptr;
  std::unordered_map<std::string_view, Child> children_;
};

// A page of a list: the items and the counters that describe them, nothing else.
bool IsListPage(const json::object& object) {
  constexpr std::string_view kKeys[] = {"items", "page", "perPage", "totalItems", "totalPages"};
  if (object.size() != std::size(kKeys)) return false;
  for (std::string_view key : kKeys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

}  // namespace

Result<> Pick(json::value& data, std::string_view fields) {
  auto entries = ParseFields(fields);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return {};
  std::vector<const Entry*> all;
  all.reserve(entries->size());
  for (const Entry& entry : *entries) all.push_back(&entry);
  Level level(all, 0);

  json::value* target = &data;
  if (json::object* object = data.if_object(); object != nullptr && IsListPage(*object)) {
    target = &object->find("items")->value();
  }
  level.Pick(*target);
  return {};
}

}  // namespace kd::picker
