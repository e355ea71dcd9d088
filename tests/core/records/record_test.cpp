/*
 * Checks records built in memory over two kinds of collection, a plain one with five custom fields
 * and an auth one. Values go in through Set or a JSON document, where field rules and key
 * modifiers convert them, and come out through getters, the public export, the JSON text or the
 * database columns. Hide, Unhide, the custom data switch and the email flags alter just the
 * exported view, so many tests change one switch and export again. Tests about stored state first
 * call PostScan, which makes the current values the baseline for Original and for leaving
 * unchanged columns out.
 */
#include "core/records/record.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <functional>

#include "core/app/app.h"
#include "core/collections/collection.h"
#include "tools/types/json_text.h"

namespace kd::core {
namespace {

namespace json = boost::json;

std::shared_ptr<Collection> Posts() {
  auto c = NewBaseCollection("posts", "pbc_posts");
  auto added = c->Fields.AddMarshaledJSON(R"([
    {"name": "title", "type": "text"},
    {"name": "count", "type": "number"},
    {"name": "tags", "type": "select", "maxSelect": 5, "values": ["a", "b", "x"]},
    {"name": "secret", "type": "text", "hidden": true},
    {"name": "meta", "type": "json"}
  ])");
  // EXPECT is used because ASSERT macros contain a plain return and do not compile in a function
  // that returns a value.
  EXPECT_TRUE(added) << added.error().Message();
  return c;
}

std::string Export(const Record& r) { return r.MarshalJSON(); }

TEST(RecordTest, ValuesGoThroughTheFieldsAndOtherKeysAreCustom) {
  auto record = NewRecord(Posts());
  // Zero values of a new record.
  EXPECT_EQ(record->Get("title"), json::value(""));
  EXPECT_EQ(record->Get("tags"), json::array());
  EXPECT_TRUE(record->IsNew());

  // Each value has the wrong type on purpose, so the field has to convert it: the number 5 becomes
  // the text "5", the text "7" becomes the number 7, and the single "b" becomes the list ["b"].
  record->Set("id", json::value("p1"));
  record->Set("title", json::value(5));
  record->Set("count", json::value("7"));
  record->Set("tags", json::value("b"));
  record->Set("extra", json::value(true));
  // A key with this internal prefix is stored, yet it stays out of CustomData and out of the
  // export.
  record->SetRaw("@kdInternal_x", json::value(1));

  EXPECT_EQ(record->Id, "p1");
  EXPECT_EQ(record->Get("title"), json::value("5"));
  EXPECT_EQ(record->GetInt("count"), 7);
  EXPECT_EQ(record->GetStringSlice("tags"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(record->CustomData(), (ValueMap{{"extra", true}}));

  // Custom values stay out of the export until WithCustomData turns them on, so "extra" is missing
  // here and present in the next export.
  const std::string plain = Export(*record);
  EXPECT_EQ(plain.find("extra"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("kdInternal"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("secret"), std::string::npos) << plain;  // hidden field
  record->WithCustomData(true);
  // Comparing the whole text pins the key order as well. The custom key "extra" is sorted in among
  // the fields, and "meta", which was not set, is written as null.
  EXPECT_EQ(Export(*record),
            R"({"collectionId":"pbc_posts","collectionName":"posts","count":7,"extra":true,)"
            R"("id":"p1","meta":null,"tags":["b"],"title":"5"})");
  // Hide works on custom keys and on the collection keys as well as on fields. Unhide brings out
  // "secret" although its field is marked hidden, here with its zero value "".
  record->Hide({"extra", "collectionName"});
  record->Unhide({"secret"});
  EXPECT_EQ(Export(*record),
            R"({"collectionId":"pbc_posts","count":7,"id":"p1","meta":null,"secret":"",)"
            R"("tags":["b"],"title":"5"})");
}

TEST(RecordTest, ModifiersChangeTheCurrentValue) {
  auto record = NewRecord(Posts());
  record->Set("count", json::value(2));
  // The modifier works on the value already held: 2 + 3 gives 5, and taking away "1.5", converted
  // from text, gives 3.5.
  record->Set("count+", json::value(3));
  EXPECT_EQ(record->GetFloat("count"), 5);
  record->Set("count-", json::value("1.5"));
  EXPECT_EQ(record->GetFloat("count"), 3.5);

  record->Set("tags", json::array{"a", "b"});
  // A plus in front of the name prepends, so [a, b] becomes [x, a, b]. The minus then removes "a"
  // and passes over "missing", which is not in the list, leaving [x, b].
  record->Set("+tags", json::value("x"));
  EXPECT_EQ(record->GetStringSlice("tags"), (std::vector<std::string>{"x", "a", "b"}));
  record->Set("tags-", json::array{"a", "missing"});
  EXPECT_EQ(record->GetStringSlice("tags"), (std::vector<std::string>{"x", "b"}));
}

TEST(RecordTest, ReplaceModifiersLeavesTheRecordAlone) {
  auto record = NewRecord(Posts());
  record->Set("count", json::value(2));
  record->Set("tags", json::array{"b"});

  // Modifiers are resolved against the record's count of 2, giving 5.0, while a key that names no
  // field passes through as it is. The result holds just the keys passed in, so "tags" is absent.
  auto replaced = record->ReplaceModifiers({{"count+", 3}, {"other", "kept"}});
  EXPECT_EQ(replaced, (ValueMap{{"count", 5.0}, {"other", "kept"}}));
  // The shorter key is applied first, then the modifier adds to it.
  replaced = record->ReplaceModifiers({{"tags+", "x"}, {"tags", json::array{"a"}}});
  // The record's own "b" is missing because the plain "tags" key replaces the list with [a] before
  // "x" is added.
  EXPECT_EQ(replaced, (ValueMap{{"tags", json::array{"a", "x"}}}));

  // The results above were worked out on the side: the record still has the values set at the
  // start.
  EXPECT_EQ(record->GetFloat("count"), 2);
  EXPECT_EQ(record->GetStringSlice("tags"), (std::vector<std::string>{"b"}));
}

TEST(RecordTest, AuthExportNeverShowsSecretsAndShowsTheEmailOnlyWhenAllowed) {
  auto users = NewAuthCollection("users", "pbc_users");
  auto record = NewRecord(users);
  record->Set("id", json::value("u1"));
  record->SetEmail("a@example.com");
  record->SetPassword("12345678");
  record->RefreshTokenKey();
  EXPECT_EQ(record->TokenKey().size(), 50u);
  // The plain password cannot be read back through its field name. The "password:hash" key gives
  // the hash, whose "$2" start is the bcrypt prefix.
  EXPECT_EQ(record->Get("password"), json::value(""));
  EXPECT_TRUE(record->GetString("password:hash").starts_with("$2"));
  EXPECT_TRUE(record->ValidatePassword("12345678"));
  EXPECT_FALSE(record->ValidatePassword("nope"));

  // Unhide, which reveals an ordinary hidden field, has no effect on these two. The email is
  // absent for another reason: its visibility flag is still off.
  record->Unhide({"password", "tokenKey"});
  auto shown = record->PublicExport();
  EXPECT_FALSE(shown.contains("password"));
  EXPECT_FALSE(shown.contains("tokenKey"));
  EXPECT_FALSE(shown.contains("email"));

  // Either switch is enough to show the email. The first is turned off again before the second is
  // set, so that each one is tested alone.
  record->IgnoreEmailVisibility(true);
  EXPECT_EQ(record->PublicExport().at("email"), json::value("a@example.com"));
  record->IgnoreEmailVisibility(false);
  record->SetEmailVisibility(true);
  EXPECT_EQ(record->PublicExport().at("email"), json::value("a@example.com"));

  // The generated password is returned in plain text so that the caller can pass it on. It
  // replaces the earlier one, as the check below shows.
  const std::string password = record->SetRandomPassword();
  EXPECT_EQ(password.size(), 30u);
  EXPECT_TRUE(record->ValidatePassword(password));
}

TEST(RecordTest, CopiesAndExpand) {
  auto posts = Posts();
  auto record = NewRecord(posts);
  record->Set("id", json::value("p1"));
  record->Set("title", json::value("one"));
  ASSERT_TRUE(record->PostScan());  // "one" is now the stored state
  record->Set("title", json::value("two"));
  record->Set("extra", json::value(1));
  record->Hide({"title"});

  // Original gives the state as of PostScan, so it has "one" and does not count as new, whatever
  // was set afterwards.
  EXPECT_EQ(record->Original()->Get("title"), json::value("one"));
  EXPECT_FALSE(record->Original()->IsNew());
  // Fresh keeps the current field values but drops custom data and the Hide override. Clone keeps
  // all of these, and also the not-new state, so "title" stays hidden in its export.
  auto fresh = record->Fresh();
  EXPECT_EQ(fresh->Get("title"), json::value("two"));
  EXPECT_TRUE(fresh->CustomData().empty());
  EXPECT_TRUE(fresh->PublicExport().contains("title"));
  auto clone = record->Clone();
  EXPECT_EQ(clone->Get("title"), json::value("two"));
  EXPECT_EQ(clone->CustomData(), record->CustomData());
  EXPECT_FALSE(clone->PublicExport().contains("title"));
  EXPECT_FALSE(clone->IsNew());

  auto rel = [&](const char* id, ExpandMap expand = {}) {
    auto r = NewRecord(posts);
    r->Set("id", json::value(id));
    // SetExpand is skipped for an empty map because even an empty one makes "expand" appear in the
    // export.
    if (!expand.empty()) r->SetExpand(std::move(expand));
    return r;
  };
  EXPECT_FALSE(record->PublicExport().contains("expand"));
  record->SetExpand({});
  EXPECT_EQ(record->PublicExport().at("expand"), json::object());  // set, even when empty

  record->SetExpand({{"author", rel("u1")}});
  // Merging joins records by id. The second "u1" adds its nested "org" to the one already there,
  // and "tags" is a new key.
  record->MergeExpand({{"author", rel("u1", {{"org", rel("o1")}})}, {"tags", rel("t1")}});
  EXPECT_EQ(record->ExpandedOne("author")->Id, "u1");  // the same id stays one record
  EXPECT_EQ(record->ExpandedOne("author")->ExpandedOne("org")->Id, "o1");
  // A different id under the same key turns the single record into the list [u1, u2].
  record->MergeExpand({{"author", rel("u2")}});
  auto all = record->ExpandedAll("author");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]->Id, "u2");
  // A key that holds a single record still comes back as a list, with one entry.
  EXPECT_EQ(record->ExpandedAll("tags").size(), 1u);
  EXPECT_EQ(record->ExpandedOne("missing"), nullptr);
  record->Hide({"expand"});
  EXPECT_FALSE(record->PublicExport().contains("expand"));
}

// The JSON text is written straight from the values; it must hold exactly the public form, keys
// in lexical order, whatever mix of hidden fields, overrides, custom values and expand a record
// has.
TEST(RecordTest, JSONTextIsThePublicFormInKeyOrder) {
  auto posts = Posts();
  auto users = NewAuthCollection("users", "pbc_users");
  auto post = [&posts](const char* id) {
    auto r = NewRecord(posts);
    r->Set("id", json::value(id));
    // The quotes need escaping and the "meta" keys are out of order, so both ways of writing are
    // tried on more than simple values.
    r->Set("title", json::value("t \"quoted\""));
    r->Set("meta", json::parse(R"({"z":1,"a":[true,null]})"));
    return r;
  };
  struct Case {
    const char* name;
    // A factory rather than a finished record, so that each record is built when its case runs.
    std::function<RecordPtr()> make;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"plain",
       [&] { return post("p1"); },
       {"collectionId", "collectionName", "count", "id", "meta", "tags", "title"}},
      {"overrides",
       [&] {
         auto r = post("p1");
         // Starting from the seven plain keys, two are hidden and one is revealed, which leaves
         // six.
         r->Hide({"title", "collectionId"});
         r->Unhide({"secret"});
         return r;
       },
       {"collectionName", "count", "id", "meta", "secret", "tags"}},
      {"custom values",
       [&] {
         auto r = post("p1");
         r->WithCustomData(true);
         r->Set("aaa", json::value(1));
         r->Set("collectionName", json::value("mine"));  // the form's own key wins
         r->Set("expand", json::value(2));               // not an object: an empty expand map
         r->Set("zzz", json::value("last"));
         r->Set("@kdInternalThing", json::value(3));  // never exported
         return r;
       },
       {"aaa", "collectionId", "collectionName", "count", "expand", "id", "meta", "tags", "title",
        "zzz"}},
      {"expand",
       [&] {
         auto r = post("p1");
         auto child = post("c1");
         // Covers the awkward entries: a nested expand, a null inside a list, a null record and a
         // plain JSON value. The key list checks just the outer level; the comparison with ToJSON
         // covers what is inside.
         child->SetExpand({{"back", std::vector<RecordPtr>{post("g1"), nullptr}}});
         r->SetExpand({{"one", child}, {"none", RecordPtr()}, {"raw", json::value("x")}});
         return r;
       },
       {"collectionId", "collectionName", "count", "expand", "id", "meta", "tags", "title"}},
      {"auth",
       [&] {
         auto r = NewRecord(users);
         r->Set("id", json::value("u1"));
         r->SetEmail("a@example.com");
         r->SetPassword("12345678");
         r->Unhide({"password", "tokenKey"});
         return r;
       },
       {"collectionId", "collectionName", "emailVisibility", "id", "verified"}},
      {"renamed field",
       [&] {
         // Takes a collection of its own, so that the rename does not reach the one the other
         // cases share.
         auto c = Posts();
         c->Fields.GetByName("title")->SetName("zz_title");  // after the order was computed
         auto r = NewRecord(c);
         r->Set("id", json::value("p1"));
         return r;
       },
       {"collectionId", "collectionName", "count", "id", "meta", "tags", "zz_title"}},
  };
  for (const auto& c : cases) {
    auto record = c.make();
    const std::string text = record->MarshalJSON();
    // The text written directly must equal the text made by way of the ToJSON object, so a change
    // to one path has to be matched in the other.
    EXPECT_EQ(text, types::WriteJSON(record->ToJSON())) << c.name;
    auto parsed = json::parse(text).as_object();
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in insertion order, so the parsed keys come in the order of the
    // text.
    for (const auto& [key, value] : parsed) keys.emplace_back(key);
    EXPECT_EQ(keys, c.keys) << c.name << ": " << text;
  }
}

TEST(RecordTest, DBExportCanLeaveUnchangedColumnsOut) {
  auto record = NewRecord(Posts());
  record->Set("id", json::value("p1"));
  record->Set("title", json::value("one"));
  record->Set("count", json::value(2));
  record->Set("meta", json::parse(R"({"a":[1,2]})"));
  ASSERT_TRUE(record->PostScan());

  auto all = record->DBExport(NewBaseApp({}));
  ASSERT_TRUE(all);
  // Six columns: the id and the five fields from Posts. The list and JSON fields are exported as
  // JSON text.
  EXPECT_EQ(all->size(), 6u);
  EXPECT_EQ(all->at("meta"), dbx::Value{std::string(R"({"a":[1,2]})")});
  EXPECT_EQ(all->at("tags"), dbx::Value{std::string("[]")});

  record->IgnoreUnchangedFields(true);
  // The text "2" is converted to the number 2 before the comparison, so "count" counts as
  // unchanged.
  record->Set("count", json::value("2"));  // the same number
  record->Set("title", json::value("two"));
  auto changed = record->DBExport(NewBaseApp({}));
  ASSERT_TRUE(changed);
  // "title" is the one changed field. The id is exported as well, although it is unchanged.
  EXPECT_EQ(changed->size(), 2u);
  EXPECT_EQ(changed->at("id"), dbx::Value{std::string("p1")});
  EXPECT_EQ(changed->at("title"), dbx::Value{std::string("two")});
}

TEST(RecordTest, JSONRoundTrip) {
  auto record = NewRecord(Posts());
  ASSERT_TRUE(record->UnmarshalJSON(R"({"id":"p9","title":"t","count":"3","expand":{"x":1}})"));
  EXPECT_EQ(record->Id, "p9");
  EXPECT_EQ(record->GetInt("count"), 3);
  // "expand" in the input is kept as a plain value and read back as it came, while "count" goes
  // through its field and becomes 3.
  EXPECT_EQ(record->Get("expand"), json::parse(R"({"x":1})"));
  // The document has to be an object; an array is refused.
  EXPECT_FALSE(record->UnmarshalJSON("[1]"));

  // PostScan needs an id, so a new record without one fails instead of becoming a stored state.
  auto unsaved = NewRecord(Posts())->PostScan();
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().Message(), "missing record primary key");
}

}  // namespace
}  // namespace kd::core
