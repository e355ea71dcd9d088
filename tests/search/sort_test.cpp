// Sort fields: reading the sort parameter and building ORDER BY terms.
#include "search/sort.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "search/simple_field_resolver.h"

namespace kd::search {
namespace {

// Checks how sort text becomes SortField values and how one field becomes an ORDER BY term.
// Parsing trims spaces and reads the sign but does not judge names, so "a,,b" yields a field with
// an empty name. Such a field is refused only later, when BuildExpr asks the resolver for it.
TEST(SortTest, ParseSortFromString) {
  struct Case {
    std::string text;
    std::vector<SortField> want;
  };
  const Case cases[] = {
      {"-created,+title,@random", {{"created", "DESC"}, {"title", "ASC"}, {"@random", "ASC"}}},
      {" a , -b ,+c", {{"a", "ASC"}, {"b", "DESC"}, {"c", "ASC"}}},
      {"x", {{"x", "ASC"}}},
      {"a,,b", {{"a", "ASC"}, {"", "ASC"}, {"b", "ASC"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSortFromString(c.text), c.want) << c.text;
}

TEST(SortTest, BuildExpr) {
  SimpleFieldResolver resolver({"created", "title", "^data\\..+$"});
  struct Case {
    SortField field;
    std::string want;  // empty: an error
  };
  // The direction is matched without regard to case, and unknown text falls back to ASC. The two @
  // names work although the resolver does not list them, and @random drops its direction.
  const Case cases[] = {
      {{"created", "DESC"}, "[[created]] DESC"},
      {{"title", "ASC"}, "[[title]] ASC"},
      {{"title", "desc"}, "[[title]] DESC"},
      // Only ASC or DESC is ever written.
      {{"title", "ASC; DROP TABLE x"}, "[[title]] ASC"},
      {{"data.a.0", "ASC"}, "JSON_EXTRACT([[data]], '$.a[0]') ASC"},
      {{"@random", "DESC"}, "RANDOM()"},
      {{"@rowid", "DESC"}, "[[_rowid_]] DESC"},
      {{"missing", "ASC"}, ""},
      {{"", "ASC"}, ""},
  };
  for (const Case& c : cases) {
    auto term = c.field.BuildExpr(resolver);
    if (c.want.empty()) {
      ASSERT_FALSE(term) << c.field.name;
      EXPECT_EQ(term.error().Message(), "invalid sort field \"" + c.field.name + "\"");
    } else {
      ASSERT_TRUE(term) << term.error().Message();
      EXPECT_EQ(*term, c.want);
    }
  }
}

// Names that resolve to something that cannot be ordered by.
class FixedResolver final : public FieldResolver {
 public:
  // Gives the same successful answer for any name, so a refusal can only come from BuildExpr's own
  // checks.
  explicit FixedResolver(ResolverResult result) : result_(std::move(result)) {}
  kd::Result<ResolverResult> Resolve(std::string_view) override { return result_; }
  kd::Result<> UpdateQuery(dbx::SelectQuery&) override { return {}; }

 private:
  ResolverResult result_;
};

TEST(SortTest, RejectsUnusableFragments) {
  ResolverResult with_params;
  with_params.Identifier = "{:p}";
  with_params.Params = {{"p", std::string("x")}};
  ResolverResult null_fragment;
  null_fragment.Identifier = "NULL";
  // An empty fragment, one with bound parameters and a bare NULL are all refused. The term is
  // returned as plain text, which has no place to carry parameter values.
  for (const ResolverResult& r : {ResolverResult{}, with_params, null_fragment}) {
    FixedResolver resolver(r);
    auto term = SortField{"x", "ASC"}.BuildExpr(resolver);
    ASSERT_FALSE(term) << r.Identifier;
    EXPECT_EQ(term.error().Message(), "invalid sort field \"x\"");
  }
}

TEST(SortTest, JSON) {
  EXPECT_EQ(boost::json::value_from(SortField{"title", "DESC"}),
            (boost::json::object{{"name", "title"}, {"direction", "DESC"}}));
}

}  // namespace
}  // namespace kd::search
