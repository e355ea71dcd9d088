/*
 * Keeps a select's choices as unique texts, checks them against the allowed Values and prepares
 * them for the database. PrepareValue, the setters and DriverValue share Shape, which gives a
 * string for a single select and an array for a multiple one, as MaxSelect decides. The setters
 * only combine and shape lists; they do not look at Values or the limits. A disallowed or surplus
 * choice can therefore sit in a record until ValidateValue refuses it.
 */
#include "core/fields/field_select.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "tools/list/list.h"
#include "tools/types/json_text.h"

namespace kd::core {
namespace {

boost::json::array ToArray(const std::vector<std::string>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// The record value of a list: normalised, then the list itself (multiple) or its last element.
boost::json::value Shape(const std::vector<std::string>& list, bool multiple) {
  // Duplicates go before the last element is picked: red, blue, red becomes red, blue, so a single
  // select keeps blue. An empty list gives "" or [].
  std::vector<std::string> unique = list::ToUniqueStringSlice(list);
  if (multiple) return ToArray(unique);
  return boost::json::value(unique.empty() ? std::string() : unique.back());
}

}  // namespace

std::string SelectField::ColumnType(const App& /*app*/) const {
  // Each default is the stored form of an empty value, so a row that never had the field set reads
  // as no choice.
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

Result<boost::json::value> SelectField::PrepareValue(const Record& /*record*/,
                                                     const boost::json::value& raw) const {
  return Shape(ToUniqueTextList(raw), IsMultiple());
}

Result<> SelectField::ValidateValue(const ContextPtr& /*ctx*/, const App& /*app*/,
                                    const Record& record) const {
  // The list is read in the same form whether the record holds a text or an array, so the checks
  // below serve single and multiple selects alike.
  std::vector<std::string> list = record.VisitRaw(GetName(), ToUniqueTextList);
  if (list.empty()) {
    if (Required) return Fail(validation::Required().ToError());
    return {};
  }
  // A MaxSelect of 0 allows one choice, in line with IsMultiple, which starts at 2.
  const int64_t max_select = MaxSelect <= 0 ? 1 : MaxSelect;
  if (static_cast<int64_t>(list.size()) > max_select) {
    validation::FieldError e{"validation_too_many_values",
                             "Select no more than {{.maxSelect}}",
                             {{"maxSelect", std::to_string(max_select)}}};
    return Fail(e.ToError());
  }
  // The first value not found in Values ends the check, so the error names just that one. The
  // count was checked before, so a list that is too long is reported as such even if it also holds
  // unknown values.
  for (const auto& value : list) {
    if (!list::ExistInSlice(value, Values)) {
      validation::FieldError e{
          "validation_invalid_value", "Invalid value {{.value}}", {{"value", value}}};
      return Fail(e.ToError());
    }
  }
  return {};
}

Result<> SelectField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                       const Collection& /*collection*/) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);
  if (Values.empty()) errors.Add("values", validation::Required());
  // A select cannot allow more choices than it has values: with three values, MaxSelect 4 is
  // refused with 3 as the limit. Without values the limit is 1, so a plain single select gets only
  // the error about its missing values.
  const int64_t max = Values.empty() ? 1 : static_cast<int64_t>(Values.size());
  if (MaxSelect < 0) {
    errors.Add("maxSelect", validation::MinGreaterEqual("0"));
  } else if (MaxSelect > max) {
    errors.Add("maxSelect", validation::MaxLessEqual(std::to_string(max)));
  }
  return errors.Finish();
}

void SelectField::WriteSettings(boost::json::object& out) const {
  // An empty list is written as null, which ReadSettings turns back into an empty list.
  out["values"] = TextListSetting(Values);
  out["maxSelect"] = MaxSelect;
  out["required"] = Required;
}

Result<> SelectField::ReadSettings(const boost::json::object& in) {
  // Reading stops at the first failure. Settings read before it have already been assigned, so a
  // failed call can leave the field partly updated.
  if (auto r = ReadSettingTextList(in, "values", Values); !r) return r;
  if (auto r = ReadSettingInt(in, "maxSelect", MaxSelect); !r) return r;
  return ReadSettingBool(in, "required", Required);
}

Result<boost::json::value> SelectField::DriverValue(const Record& record) const {
  boost::json::value shaped = Shape(record.VisitRaw(GetName(), ToUniqueTextList), IsMultiple());
  // A single select's text is stored as it is; passing it through WriteJSON would add quotes. A
  // multiple select's array has to become text, for example ["a","b"].
  if (shaped.is_string()) return shaped;
  return boost::json::value(types::WriteJSON(shaped));
}

SetterFunc SelectField::FindSetter(std::string_view key) const {
  const std::string& name = GetName();
  using List = std::vector<std::string>;
  // Each setter combines the current list with the argument's list; Shape drops duplicates. The
  // setter keeps copies of what it needs, not the field.
  auto make = [&name, multiple = IsMultiple()](List (*combine)(List current, List arg)) {
    // combine is a plain function pointer, so the functions given to make must not capture
    // anything. The current list is read when the setter runs, so modifiers applied one after
    // another build on each other.
    return SetterFunc([name, multiple, combine](Record& record, const boost::json::value& raw) {
      List current = ToUniqueTextList(record.GetRaw(name));
      record.SetRaw(name, Shape(combine(std::move(current), ToUniqueTextList(raw)), multiple));
    });
  };
  if (key == name) {
    // A plain set replaces the list: the current one need not be read.
    return [name, multiple = IsMultiple()](Record& record, const boost::json::value& raw) {
      record.SetRaw(name, Shape(ToUniqueTextList(raw), multiple));
    };
  }
  // A single select ends up with the last appended value, because Shape keeps the end of the
  // combined list.
  if (key.size() == name.size() + 1 && key.substr(0, name.size()) == name && key.back() == '+') {
    return make([](List current, List arg) {
      current.insert(current.end(), arg.begin(), arg.end());
      return current;
    });
  }
  // The length test comes first, so front() and substr(1) are never applied to an empty key. For a
  // single select the current value stays last and wins; the argument counts only when nothing was
  // chosen. For a multiple one, an element already present moves to the front.
  if (key.size() == name.size() + 1 && key.front() == '+' && key.substr(1) == name) {
    return make([](List current, List arg) {
      arg.insert(arg.end(), current.begin(), current.end());
      return arg;
    });
  }
  if (key.size() == name.size() + 1 && key.substr(0, name.size()) == name && key.back() == '-') {
    return make([](List current, List arg) {
      // Elements of the argument that are not in the current list have no effect, and the rest
      // keep their order.
      std::erase_if(current, [&arg](const std::string& s) { return list::ExistInSlice(s, arg); });
      return current;
    });
  }
  return nullptr;
}

}  // namespace kd::core
