/*
 * Implements a text column: it turns input into text, checks it on save and checks the column's
 * own settings. A value arrives through a setter from FindSetter, or is generated by Intercept
 * while a new record is validated or created, and is then judged by ValidateValue, which adds the
 * primary key checks to the plain rules. CheckAutogeneratePattern applies those same plain rules
 * to sample values, so settings and records are held to one standard. The pattern text and its
 * compiled form are a pair kept in step by SetPattern.
 */
#include "core/fields/field_text.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <cctype>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "core/fields/field_rules.h"
#include "core/fields/field_settings_json.h"
#include "core/records/record.h"
#include "dbx/builder.h"
#include "dbx/rows.h"
#include "tools/security/random_regex.h"
#include "tools/types/quote.h"

namespace kd::core {
namespace {

// The length of the UTF-8 sequence at s[i], or 1 when the byte there does not start a
// well-formed one: an invalid byte counts as one character, so it cannot shorten the length.
size_t SequenceLength(std::string_view s, size_t i) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms and are left to the final else, together with
  // continuation bytes (0x80 to 0xBF) and anything above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 1;
  }
  // The bounds test comes before the reads below. A sequence cut off by the end counts byte by
  // byte: 0xE2 0x82 alone gives two characters.
  if (i + n > s.size()) return 1;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 1;
  for (size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Counts code points, not bytes: "a€" is 1 + 3 bytes and gives 2. SequenceLength returns at least
// 1, so the loop moves on whatever the bytes are.
int64_t CountCharacters(std::string_view s) {
  int64_t count = 0;
  for (size_t i = 0; i < s.size(); i += SequenceLength(s, i)) ++count;
  return count;
}

std::shared_ptr<const re2::RE2> Compile(const std::string& pattern, std::string* error) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (!re->ok()) {
    if (error != nullptr) *error = re->error();
    return nullptr;
  }
  return re;
}

// A non-empty text that does not compile fails with the compiler's message.
std::optional<validation::FieldError> CheckRegex(const std::string& pattern) {
  if (pattern.empty()) return std::nullopt;
  std::string error;
  if (Compile(pattern, &error)) return std::nullopt;
  return validation::FieldError{"validation_invalid_regex", error};
}

// Table names go into the SQL text (quoted, not bound), so only plain identifiers are used.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// One answer for an unusable collection, a clash and a failed lookup, so the message does not tell
// them apart.
Result<> PkInvalid() {
  return Fail(validation::FieldError{"validation_pk_invalid",
                                     "The record primary key is invalid or already exists."}
                  .ToError());
}

}  // namespace

// An invalid pattern keeps its text but leaves pattern_re_ null: ValidateSettings can then report
// it, and ValidatePlainValue rejects every non-empty value until it is replaced. Assigning
// pattern_ without this method would leave the old expression in force.
void TextField::SetPattern(std::string pattern) {
  pattern_ = std::move(pattern);
  pattern_re_ = pattern_.empty() ? nullptr : Compile(pattern_, nullptr);
}

std::string TextField::ColumnType(const App& /*app*/) const {
  // The default gives 'r' plus 7 random bytes as 14 hex digits, 15 characters such as
  // r00ff12ab34cd56. SQLite's hex() writes capitals, so lower() is needed for the id to fit
  // kLowercaseIdPattern.
  if (primary_key_) return "TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";
  return "TEXT DEFAULT '' NOT NULL";
}

Result<boost::json::value> TextField::PrepareValue(const Record& /*record*/,
                                                   const boost::json::value& raw) const {
  return boost::json::value(ToText(raw));
}

Result<boost::json::value> TextField::ScanValue(const Record& record,
                                                const ColumnValue& column) const {
  return ScanText(record, column);
}

Result<> TextField::ValidateValue(const ContextPtr& ctx, const App& app,
                                  const Record& record) const {
  std::string value;
  // Values stored through SetRaw skip PrepareValue, so a number or null can still be here; it is
  // refused, not converted.
  const bool is_text = record.VisitRaw(GetName(), [&value](const boost::json::value& raw) {
    if (!raw.is_string()) return false;
    value = raw.get_string();
    return true;
  });
  if (!is_text) return Fail(validation::UnsupportedValueType().ToError());

  if (primary_key_) {
    if (!record.IsNew()) {
      // A saved record's id is only compared with its last saved one. Min, max and pattern are not
      // applied to it again, so tightening them later does not block saves of older records.
      if (record.LastSavedPK() != value) {
        return Fail(validation::FieldError{"validation_pk_change",
                                           "The record primary key cannot be changed."}
                        .ToError());
      }
      // The stored id was checked when it was created.
      return {};
    }
    if (auto r = ValidatePrimaryKeyValue(ctx, app, record, value); !r) return r;
  }
  return ValidatePlainValue(value);
}

Result<> TextField::ValidatePrimaryKeyValue(const ContextPtr& ctx, const App& app,
                                            const Record& record, const std::string& value) const {
  // Ids end up in URLs and file paths.
  for (char forbidden : {'/', '\\'}) {
    if (value.find(forbidden) != std::string::npos) {
      return Fail(validation::FieldError{"validation_pk_forbidden",
                                         "The record primary key contains forbidden characters.",
                                         {{"forbidden", std::string(1, forbidden)}}}
                      .ToError());
    }
  }
  // The texts must be identical; an equivalent pattern written another way still gets the lookup.
  // The pattern itself is applied afterwards by ValidatePlainValue.
  if (pattern_ == kLowercaseIdPattern) return {};

  const auto& collection = record.Collection();
  if (!collection || !IsPlainIdentifier(collection->Name)) return PkInvalid();
  int found = 0;
  // NOCASE makes "ABC" clash with a stored "abc" (ASCII letters only), which the column's own key
  // would let through. The id is bound; only the table name is part of the text.
  auto r = app.DB()
               ->NewQuery("SELECT (1) FROM {{" + collection->Name +
                          "}} WHERE id = {:id} COLLATE NOCASE LIMIT 1")
               .Bind({{"id", value}})
               .WithContext(ctx)
               .Row(found);
  // Only "no rows" means the id is free. A found row is a clash, and any other failure, such as a
  // cancelled context, also refuses the id.
  if (r || !r.error().Is(dbx::ErrNoRows())) return PkInvalid();
  return {};
}

Result<> TextField::ValidatePlainValue(const std::string& value) const {
  // An empty value ends here, before the length and pattern rules: an optional field with min 5
  // still accepts "".
  if (value.empty()) {
    if (required_ || primary_key_) return Fail(validation::Required().ToError());
    return {};
  }
  const int64_t length = CountCharacters(value);
  if (min_ > 0 && length < min_) {
    return Fail(validation::FieldError{"validation_min_text_constraint",
                                       "Must be at least {{.min}} character(s)",
                                       {{"min", std::to_string(min_)}}}
                    .ToError());
  }
  const int64_t max = max_ == 0 ? kDefaultMaxLength : max_;
  if (length > max) {
    return Fail(validation::FieldError{"validation_max_text_constraint",
                                       "Must be no more than {{.max}} character(s)",
                                       {{"max", std::to_string(max)}}}
                    .ToError());
  }
  // An invalid pattern matches nothing.
  if (!pattern_.empty() && (!pattern_re_ || !re2::RE2::PartialMatch(value, *pattern_re_))) {
    // PartialMatch finds the pattern anywhere in the value: "[a-z]+" accepts "12ab" and lands here
    // for "123". Whole-value rules need ^ and $.
    return Fail(
        validation::FieldError{"validation_invalid_format", "Invalid value format"}.ToError());
  }
  return {};
}

Result<> TextField::ValidateSettings(const ContextPtr& /*ctx*/, const App& /*app*/,
                                     const Collection& collection) const {
  validation::Collector errors;
  ValidateCommonSettings(*this, errors);

  if (primary_key_) {
    // Other code relies on this name: the clash lookup queries the id column, and Record::SetRaw
    // updates the record's Id for the key "id".
    if (GetName() != "id") {
      errors.Add("name", validation::FieldError{"validation_in_invalid",
                                                "The primary key must be named \"id\"."});
    }
    int keys = 0;
    for (const auto& field : collection.Fields.All()) {
      const auto* text = dynamic_cast<const TextField*>(field.get());
      if (text != nullptr && text->GetPrimaryKey()) ++keys;
    }
    if (keys > 1) {
      errors.Add("primaryKey",
                 validation::FieldError{
                     "validation_unsupported_composite_pk",
                     "Composite PKs are not supported and the collection must have only 1 PK."});
    }
    if (GetHidden()) errors.Add("hidden", validation::MustBeBlank());
    if (!required_) errors.Add("required", validation::Required());
  }

  if (min_ < 0) {
    errors.Add("min", validation::MinGreaterEqual("0"));
  } else if (min_ > kMaxSafeInt) {
    errors.Add("min", validation::MaxLessEqual(std::to_string(kMaxSafeInt)));
  }
  // 0 stands for the default maximum.
  if (max_ != 0) {
    if (max_ < min_) {
      errors.Add("max", validation::MinGreaterEqual(std::to_string(min_)));
    } else if (max_ > kMaxSafeInt) {
      errors.Add("max", validation::MaxLessEqual(std::to_string(kMaxSafeInt)));
    }
  }

  if (primary_key_ && pattern_.empty()) {
    errors.Add("pattern", validation::Required());
  } else if (auto invalid = CheckRegex(pattern_)) {
    errors.Add("pattern", *invalid);
  }

  if (auto invalid = CheckRegex(autogenerate_pattern_)) {
    errors.Add("autogeneratePattern", *invalid);
  } else if (auto bad_values = CheckAutogeneratePattern()) {
    errors.Add("autogeneratePattern", *bad_values);
  }
  return errors.Finish();
}

// Puts each drawn value through ValidatePlainValue, so it depends on the field's current required,
// min, max and pattern. With min 5, the pattern [a-z]{4,6} fails as soon as a four-letter value is
// drawn, and that value is quoted in the message. Ten good draws make a pattern likely to fit, not
// certain.
std::optional<validation::FieldError> TextField::CheckAutogeneratePattern() const {
  if (autogenerate_pattern_.empty()) return std::nullopt;
  // Generation is random: a few draws catch patterns that only sometimes give a bad value.
  for (int i = 0; i < kAutogenerateTrials; ++i) {
    auto value = security::RandomStringByRegex(autogenerate_pattern_);
    if (!value) {
      return validation::FieldError{"validation_invalid_autogenerate_pattern",
                                    value.error().Message()};
    }
    if (!ValidatePlainValue(*value)) {
      return validation::FieldError{
          "validation_invalid_autogenerate_pattern_value",
          fmt::format("The provided autogenerate pattern could produce invalid field values, "
                      "ex.: {}",
                      types::QuoteGo(*value))};
    }
  }
  return std::nullopt;
}

void TextField::WriteSettings(boost::json::object& out) const {
  out["autogeneratePattern"] = autogenerate_pattern_;
  out["max"] = max_;
  out["min"] = min_;
  out["pattern"] = pattern_;
  out["primaryKey"] = primary_key_;
  out["required"] = required_;
}

Result<> TextField::ReadSettings(const boost::json::object& in) {
  std::string pattern = pattern_;
  // The braced list performs all six reads, in this order, before the loop looks at a result. When
  // one fails, the first error is returned, the other settings may already be updated, and
  // pattern_ is left alone.
  for (auto r :
       {ReadSettingText(in, "autogeneratePattern", autogenerate_pattern_),
        ReadSettingInt(in, "max", max_), ReadSettingInt(in, "min", min_),
        ReadSettingText(in, "pattern", pattern), ReadSettingBool(in, "primaryKey", primary_key_),
        ReadSettingBool(in, "required", required_)}) {
    if (!r) return r;
  }
  if (pattern != pattern_) SetPattern(std::move(pattern));
  return {};
}

// The returned functions capture this, so the field must outlive them; SetIfFieldExists calls them
// at once. A null result means the key is not this field's.
SetterFunc TextField::FindSetter(std::string_view key) const {
  if (key == GetName()) {
    return [this](Record& record, const boost::json::value& raw) {
      auto value = PrepareValue(record, raw);
      record.SetRaw(GetName(), value ? std::move(*value) : boost::json::value(""));
    };
  }
  if (KeyIs(key, GetName(), ":autogenerate")) {
    return [this](Record& record, const boost::json::value& raw) {
      std::string value = ToText(raw);
      // The settings checks make sure the pattern generates; a failure here leaves the given
      // text alone and the value rules judge it on save.
      if (!autogenerate_pattern_.empty()) {
        if (auto generated = security::RandomStringByRegex(autogenerate_pattern_)) {
          value += *generated;
        }
      }
      record.SetRaw(GetName(), boost::json::value(value));
    };
  }
  return nullptr;
}

Result<> TextField::Intercept(const ContextPtr& /*ctx*/, const App& /*app*/, Record& record,
                              std::string_view action_name,
                              const std::function<Result<>()>& action) const {
  // Both actions may run for one save. Whichever comes first fills the value; the second finds it
  // non-empty and keeps it.
  const bool generates =
      action_name == interceptor::kValidate || action_name == interceptor::kCreate;
  if (generates && record.IsNew() && !autogenerate_pattern_.empty()) {
    const auto& current = record.GetRaw(GetName());
    if (current.is_null() || (current.is_string() && current.get_string().empty())) {
      auto generated = security::RandomStringByRegex(autogenerate_pattern_);
      if (!generated) {
        return Fail(
            Error::Wrapped(fmt::format("failed to autogenerate {} value: {}",
                                       types::QuoteGo(GetName()), generated.error().Message()),
                           generated.error()));
      }
      record.SetRaw(GetName(), boost::json::value(*generated));
    }
  }
  // Runs after the fill, so the wrapped step sees the generated value; a failed generation returns
  // earlier and the step does not run.
  return action();
}

}  // namespace kd::core
