/*
 * Checks the ordered list of fields: generated ids, adding and replacing, positions, JSON
 * decoding, conversion to and from a database value, and cloning. A field added with a known id,
 * or with a known name and no id, replaces the one in the list instead of joining it. Text and
 * number fields are mixed so that a replacement shows in the type.
 */
#include "core/fields/fields_list.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/fields/field_number.h"
#include "core/fields/field_text.h"

namespace kd::core {
namespace {

// An empty id counts as unset, and the list generates one when the field is added.
FieldPtr Text(std::string name, std::string id = "") {
  auto f = std::make_shared<TextField>();
  f->SetName(std::move(name));
  f->SetId(std::move(id));
  return f;
}

FieldPtr Number(std::string name, std::string id = "") {
  auto f = std::make_shared<NumberField>();
  f->SetName(std::move(name));
  f->SetId(std::move(id));
  return f;
}

// "name:id" of every field, in order.
std::vector<std::string> Layout(const FieldsList& list) {
  std::vector<std::string> out;
  for (const auto& f : list.All()) out.push_back(f->GetName() + ":" + f->GetId());
  return out;
}

using Names = std::vector<std::string>;

// A generated id is the type followed by a number that depends on the name, so the same field gets
// the same id in any list where it is free.
TEST(FieldsListTest, GeneratedIds) {
  FieldsList list;
  list.Add(Text("title"));
  EXPECT_EQ(list.GetByName("title")->GetId(), "text724990059");

  // Another field already holds the id the name gives: numbers are appended until one is free.
  FieldsList taken;
  // The plain id and the one ending in an added 2 are both taken, so the search goes on to 3.
  taken.Add(Number("other", "text724990059"));
  taken.Add(Number("more", "text7249900592"));
  auto title = Text("title");
  taken.Add(title);
  // The list writes the id into the shared field object, so it is visible through the caller's
  // pointer.
  EXPECT_EQ(title->GetId(), "text7249900593");

  FieldsList second;
  second.Add(Number("other", "text724990059"));
  second.Add(Text("title"));
  EXPECT_EQ(second.GetByName("title")->GetId(), "text7249900592");
}

TEST(FieldsListTest, ReplaceKeepsPositionAndId) {
  FieldsList list;
  list.Add({Text("a", "id_a"), Text("b"), Text("c", "id_c")});
  // Read back because this id is generated; the layouts below need it to show that it survives the
  // replacement.
  const std::string b_id = list.GetByName("b")->GetId();

  // Same name, no id: replaced in place, the old id kept.
  list.Add(Number("b"));
  EXPECT_EQ(Layout(list), (Names{"a:id_a", "b:" + b_id, "c:id_c"}));
  EXPECT_EQ(list.GetByName("b")->Type(), "number");

  // Same id: replaced in place, renamed.
  list.Add(Text("renamed", "id_a"));
  EXPECT_EQ(Layout(list), (Names{"renamed:id_a", "b:" + b_id, "c:id_c"}));

  // Lookups are exact.
  EXPECT_FALSE(list.GetByName("B"));
  EXPECT_FALSE(list.GetById("ID_A"));
  // Removing a name that is not there does nothing.
  list.RemoveByName("missing");
  list.RemoveById("id_c");
  list.RemoveByName("renamed");
  EXPECT_EQ(list.FieldNames(), (Names{"b"}));
}

TEST(FieldsListTest, AddAtPositions) {
  // Each case starts from its own list, since adding changes the list in place.
  auto fresh = [] {
    FieldsList list;
    list.Add({Text("a", "1"), Text("b", "2"), Text("c", "3")});
    return list;
  };
  struct Case {
    std::string label;
    int pos;
    std::vector<FieldPtr> fields;
    Names want;
  };
  // A position of 0 or more also moves a field already in the list: "c2" with id 3 leaves the end
  // for the front, and the length stays 3. For "a" at 3, the old field is taken out first and the
  // new one goes to the end with the old id 1. A negative position keeps a known field in its
  // place and appends an unknown one.
  const std::vector<Case> cases = {
      {"inserted in order",
       1,
       {Text("x", "x"), Text("y", "y")},
       {"a:1", "x:x", "y:y", "b:2", "c:3"}},
      {"at the front", 0, {Text("x", "x")}, {"x:x", "a:1", "b:2", "c:3"}},
      {"beyond the end", 10, {Text("x", "x"), Text("y", "y")}, {"a:1", "b:2", "c:3", "x:x", "y:y"}},
      {"negative appends", -1, {Text("x", "x")}, {"a:1", "b:2", "c:3", "x:x"}},
      {"existing id moves", 0, {Text("c2", "3")}, {"c2:3", "a:1", "b:2"}},
      {"existing name moves and keeps its id", 3, {Number("a")}, {"b:2", "c:3", "a:1"}},
      {"negative replaces in place", -1, {Text("b2", "2")}, {"a:1", "b2:2", "c:3"}},
  };
  for (const auto& c : cases) {
    FieldsList list = fresh();
    list.AddAt(c.pos, c.fields);
    EXPECT_EQ(Layout(list), c.want) << c.label;
  }
}

TEST(FieldsListTest, AddMarshaledJSON) {
  FieldsList list;
  ASSERT_TRUE(list.AddMarshaledJSON(R"({"type":"text","name":"a"})"));
  ASSERT_TRUE(list.AddMarshaledJSON(
      R"([{"type":"number","name":"b","id":"n1"},{"type":"text","name":"c"}])"));
  // Empty text, white space and an empty array are accepted and add nothing.
  ASSERT_TRUE(list.AddMarshaledJSON(""));
  ASSERT_TRUE(list.AddMarshaledJSON(" \n"));
  ASSERT_TRUE(list.AddMarshaledJSON("[]"));
  ASSERT_TRUE(list.AddMarshaledJSONAt(0, R"({"type":"text","name":"z","id":"z"})"));
  EXPECT_EQ(list.FieldNames(), (Names{"z", "a", "b", "c"}));
  EXPECT_EQ(list.GetByName("b")->Type(), "number");

  const std::string prefix =
      "failed to unmarshal the provided JSON - expects array of objects or just single object: ";
  // Broken syntax, a value that is no object, an array of non-objects and a setting of the wrong
  // kind fail under the same prefix.
  for (const char* bad : {"{", "12", "[1]", R"({"type":"text","min":"x"})"}) {
    auto r = list.AddMarshaledJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with(prefix)) << r.error().Message();
  }
  auto r = list.AddMarshaledJSON(R"({"name":"x","type":"unknown"})");
  ASSERT_FALSE(r);
  // The refused object is repeated in the message, which tells which item of a longer array was at
  // fault.
  EXPECT_EQ(r.error().Message(),
            prefix + R"(missing or unknown field type in {"name":"x","type":"unknown"})");
  EXPECT_EQ(list.Size(), 4u);  // failures add nothing
}

TEST(FieldsListTest, DecodingCollapsesSameNamesWithoutIds) {
  FieldsList list;
  // The second "a" has no id, so it replaces the first and takes over its generated id. That is
  // why a number field ends up with an id starting with "text".
  ASSERT_TRUE(list.FromJSON(boost::json::parse(
      R"([{"type":"text","name":"a"},{"type":"number","name":"a"},{"name":"b","type":"text"}])")));
  EXPECT_EQ(list.FieldNames(), (Names{"a", "b"}));
  EXPECT_EQ(list.GetByName("a")->Type(), "number");
  EXPECT_EQ(list.GetByName("a")->GetId(), "text3904355907");

  auto r = list.FromJSON(boost::json::parse(R"([{"name":"x"}])"));
  ASSERT_FALSE(r);
  // Direct decoding gives the bare cause, without the prefix that AddMarshaledJSON puts before it.
  EXPECT_EQ(r.error().Message(), R"(missing or unknown field type in {"name":"x"})");
  EXPECT_EQ(list.FieldNames(), (Names{"a", "b"}));  // unchanged on failure
}

TEST(FieldsListTest, ScanAndValue) {
  FieldsList list;
  list.Add({Text("a", "1"), Number("b", "2")});
  // The list is stored as its JSON text, but a blob of the same bytes is read back as well.
  auto text = list.Value();
  ASSERT_TRUE(std::holds_alternative<std::string>(text));

  auto from_text = FieldsList::Scan(text);
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->String(), list.String());
  auto from_bytes = FieldsList::Scan(types::Blob{std::get<std::string>(text)});
  ASSERT_TRUE(from_bytes);
  EXPECT_EQ(Layout(*from_bytes), (Names{"a:1", "b:2"}));

  // Empty text and an empty blob stand for a list without fields, not for an error.
  for (const types::SQLValue& empty :
       {types::SQLValue(std::string()), types::SQLValue(types::Blob{})}) {
    auto scanned = FieldsList::Scan(empty);
    ASSERT_TRUE(scanned);
    EXPECT_TRUE(scanned->Empty());
  }

  auto number = FieldsList::Scan(int64_t{12});
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Message(), "failed to unmarshal FieldsList value \"12\"");
  // Null, unlike empty text, is refused, and the message shows it as <nil>.
  auto null = FieldsList::Scan(nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(), "failed to unmarshal FieldsList value \"<nil>\"");
  EXPECT_FALSE(FieldsList::Scan(std::string("{not json")));
}

TEST(FieldsListTest, CloneIsDeep) {
  FieldsList list;
  auto title = std::make_shared<TextField>();
  title->SetName("title");
  title->SetMax(10);
  list.Add(title);
  FieldsList copy = list.Clone();
  ASSERT_EQ(copy.String(), list.String());
  // Different pointers show that the fields themselves were copied, not only the list that holds
  // them.
  ASSERT_NE(copy.GetByName("title"), list.GetByName("title"));
  // Changes the copy's field; the original must keep its max of 10.
  std::dynamic_pointer_cast<TextField>(copy.GetByName("title"))->SetMax(20);
  EXPECT_EQ(title->GetMax(), 10);
}

}  // namespace
}  // namespace kd::core
