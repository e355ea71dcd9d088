/*
 * Checks that errors keep their identity and payload while wrapping and joining build up the
 * message, and that Result carries either a failure or success.
 */
#include "tools/errors/error.h"

#include <gtest/gtest.h>

namespace kd {
namespace {

// As looks a payload up by its type, so the test needs a type of its own.
struct FieldErrors : ErrorPayload {
  std::string field;
};

TEST(ErrorTest, WrapIsAndAs) {
  static const Error kNoRows = Error::Sentinel("no rows");
  auto payload = std::make_shared<FieldErrors>();
  payload->field = "email";

  Error wrapped = kNoRows.Wrap("find record").Wrap("load");
  EXPECT_EQ(wrapped.Message(), "load: find record: no rows");
  EXPECT_TRUE(wrapped.Is(kNoRows));
  EXPECT_FALSE(Error("no rows").Is(kNoRows));  // same text, other identity
  EXPECT_FALSE(wrapped.Is(Error::Sentinel("no rows")));

  // The payload sits in the second joined error and under a Wrap, so As has to search through both
  // layers.
  Error joined = Error::Join({Error("a"), Error::WithPayload("b", payload).Wrap("c")});
  EXPECT_EQ(joined.Message(), "a\nc: b");
  ASSERT_NE(joined.As<FieldErrors>(), nullptr);
  EXPECT_EQ(joined.As<FieldErrors>()->field, "email");
  EXPECT_EQ(wrapped.As<FieldErrors>(), nullptr);
}

TEST(ErrorTest, ResultHelpers) {
  Result<int> r = Failf("bad {} of {}", "value", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "bad value of 3");
  // A default-constructed Result<> means success.
  Result<> ok;
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace kd
