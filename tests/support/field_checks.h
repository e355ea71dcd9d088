// Helpers for the tests of the field types: an application that needs no database, records of a
// throw-away collection and short forms of validation results.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/fields/field.h"
#include "core/records/record.h"
#include "tools/context/context.h"
#include "tools/validation/validation.h"

namespace kd::test {

class FieldTest : public ::testing::Test {
 protected:
  std::shared_ptr<core::Record> NewRecord() {
    auto c = std::make_shared<core::Collection>();
    c->Name = "posts";
    return std::make_shared<core::Record>(c);
  }

  // The field as its JSON form decoded into a fresh field of the registry.
  core::FieldPtr RoundTrip(const core::Field& field) {
    core::FieldPtr copy = core::NewField(field.Type());
    EXPECT_NE(copy, nullptr) << field.Type();
    if (copy == nullptr) return nullptr;
    auto json = boost::json::parse(boost::json::serialize(field.ToJSON())).as_object();
    auto r = copy->FromJSON(json);
    EXPECT_TRUE(r) << r.error().Message();
    return copy;
  }

  core::App app_ = core::NewBaseApp({});
  ContextPtr ctx_ = Context::Background();
};

// The validation error of a failed result (code "" and the message when it carries none), or an
// empty error with code "ok" on success.
inline validation::FieldError ValueError(const Result<>& r) {
  if (r) return {"ok", ""};
  if (const auto* e = validation::AsFieldError(r.error())) return *e;
  return {"", r.error().Message()};
}

// Setting name -> error code of a failed settings check; {"": message} for a plain failure.
inline std::map<std::string, std::string> SettingsErrors(const Result<>& r) {
  std::map<std::string, std::string> out;
  if (r) return out;
  const auto* errors = r.error().As<validation::Errors>();
  if (errors == nullptr) return {{"", r.error().Message()}};
  for (const auto& [key, entry] : errors->entries) {
    const auto* e = std::get_if<validation::FieldError>(&entry);
    out[key] = e != nullptr ? e->code : "(nested)";
  }
  return out;
}

}  // namespace kd::test
