// The resolver of fixed column lists: allowed names and JSON paths.
#include "search/simple_field_resolver.h"

#include <gtest/gtest.h>

namespace kd::search {
namespace {

TEST(SimpleFieldResolverTest, Resolve) {
  SimpleFieldResolver resolver({"id", "level", "^data\\.[\\w.]+$", "^(created|updated)$"});
  struct Case {
    std::string name;
    std::string want;  // empty: not allowed
    bool no_coalesce = false;
  };
  const Case cases[] = {
      {"id", "[[id]]"},
      {"level", "[[level]]"},
      {"created", "[[created]]"},
      {"updated", "[[updated]]"},
      {"data.a", "JSON_EXTRACT([[data]], '$.a')", true},
      {"data.a.0.b", "JSON_EXTRACT([[data]], '$.a[0].b')", true},
      {"data.10.x_1.2", "JSON_EXTRACT([[data]], '$[10].x_1[2]')", true},
      {"data.a1", "JSON_EXTRACT([[data]], '$.a1')", true},
      // Regular expressions match the whole name; exact entries match exactly.
      {"created_x", ""},
      {"xcreated", ""},
      {"ID", ""},
      {"data", ""},
      {"message", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = resolver.Resolve(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), "Failed to resolve field \"" + c.name + "\".");
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Identifier, c.want);
    EXPECT_EQ(r->NoCoalesce, c.no_coalesce) << c.name;
    EXPECT_TRUE(r->Params.empty());
    EXPECT_FALSE(r->MultiMatch);
    EXPECT_FALSE(r->AfterBuild);
  }
}

TEST(SimpleFieldResolverTest, OnlyNameCharactersReachTheSQL) {
  // A loose pattern lets odd names through; quotes and brackets are still dropped.
  SimpleFieldResolver resolver({"^.*$"});
  EXPECT_EQ(resolver.Resolve("a]] OR 1=1 --")->Identifier, "[[aOR11--]]");
  EXPECT_EQ(resolver.Resolve("d.x') OR ('1")->Identifier, "JSON_EXTRACT([[d]], '$.xOR1')");
}

}  // namespace
}  // namespace kd::search
