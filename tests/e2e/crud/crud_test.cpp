// The record API of the real executable over loopback, on the seeded data of crud_fixture.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "support/crud_fixture.h"
#include "support/raw_client.h"
#include "support/served_keldra.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace json = boost::json;
using test::MemberId;
using test::RecordId;

// The record paths end without a slash, because the tests append "/" and an id for one record or
// "?" and parameters for a list.
const std::string kPosts = "/api/collections/posts/records";
const std::string kMembers = "/api/collections/members/records";
const std::string kComments = "/api/collections/comments/records";
const std::string kNotes = "/api/collections/notes/records";
const std::string kAudit = "/api/collections/audit/records";

// The text of an error answer.
std::string ErrorText(int status, const std::string& message, const std::string& data = "{}") {
  // The text is compared byte for byte, so the key order data, message, status and the closing
  // newline all count. ErrorText(404, "x") gives {"data":{},"message":"x","status":404} and a
  // newline. Both arguments are pasted in unescaped: data must already be valid JSON text, and
  // message must hold no double quote or backslash.
  return "{\"data\":" + data + ",\"message\":\"" + message +
         "\",\"status\":" + std::to_string(status) + "}\n";
}
// This one answer stands both for an id that does not exist and for a record whose rule leaves the
// caller out, so a refused view, update or delete does not tell the two apart.
const std::string kNotFound = ErrorText(404, "The requested resource wasn't found.");
// This is the answer where a rule is unset. A rule that is set but not met leads to kNotFound on
// single records, or to kCreateFailed on creates.
const std::string kSuperusersOnly = ErrorText(403, "Only superusers can perform this action.");
const std::string kBadRequest =
    ErrorText(400, "Something went wrong while processing your request.");
// A create refused by its rule carries empty data, while one that fails validation names the
// fields in data. Tests that expect field errors therefore build their own text.
const std::string kCreateFailed = ErrorText(400, "Failed to create record.");

// A query parameter value, percent-encoded.
std::string Enc(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a byte above 127 would be negative,
  // which is undefined for std::isalnum and would make c >> 4 index before the start of hex.
  for (unsigned char c : value) {
    // These characters pass through as they are; the rest become % and two hex digits. A space
    // (0x20) gives %20 and a quote (0x27) gives %27, so "title ~ 'Post p'" becomes
    // "title%20~%20%27Post%20p%27". An & inside a filter becomes %26 and cannot start a new
    // parameter.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Text(const json::value& v) { return json::serialize(v); }

// A field of an answer's object, as JSON text ("" when it is missing).
std::string Field(const json::value& body, std::string_view key) {
  // The empty result cannot be mistaken for a stored value, since an empty JSON string serializes
  // to two quote characters and a null to the word null. Strings keep their quotes in the result,
  // so a title is compared with "\"Post p1\"" and a number with "15".
  if (!body.is_object() || !body.as_object().contains(key)) return "";
  return Text(body.at(key));
}

// Nothing is escaped here, so it matches the serialized form only for text without double quotes,
// backslashes or control characters, such as ids and plain titles.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// `keldra serve` on a free loopback port over a freshly seeded data directory (one per suite).
class CrudE2E : public test::ServedSuite<CrudE2E, test::CrudData> {
 protected:
  // The ids of a list answer's items, shortened back ("p1" for "p1000000000000").
  static std::vector<std::string> Ids(const Answer& a) {
    // An answer without items, such as an error, gives an empty list just as an empty page does.
    // Callers that expect no ids have to check the status as well.
    std::vector<std::string> ids;
    if (!a.body.is_object() || !a.body.as_object().contains("items")) return ids;
    for (const auto& item : a.body.at("items").as_array()) {
      // Every item needs its id, so a list request that narrows fields must keep id among them;
      // at() throws when the key is absent.
      std::string id(item.at("id").as_string());
      while (id.ends_with('0')) id.pop_back();
      ids.push_back(id);
    }
    return ids;
  }

  // A value of the database, read beside the server.
  static std::string Query(const std::string& sql) { return server_->Query(sql); }

  // A new post of ann or bob (owner) made by who, with extra JSON members (",\"views\":1").
  static std::string NewPost(const std::string& who, const std::string& owner,
                             const std::string& extra = "") {
    // The extra members are pasted in right after the owner, so they must begin with a comma. With
    // ,"views":10 the body ends in "owner":"<id>","views":10}.
    auto a = Call("POST", kPosts, who,
                  R"({"title":"Made by a test","owner":")" + MemberId(owner) + "\"" + extra + "}");
    // ASSERT_EQ cannot be used in a function that returns a value, so a failure is only recorded
    // here and the caller goes on with an empty id.
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? std::string(a.body.at("id").as_string()) : "";
  }

  // The count covers the whole table, including rows left by earlier tests of the suite, so it is
  // useful only as a before and after comparison around a request, not against a fixed number.
  static std::string Count(const std::string& table) {
    return Query("SELECT count(*) FROM [" + table + "]");
  }

  // Every column of a stored post.
  static std::string PostRow(const std::string& id) {
    // Folding the columns into one JSON array lets a single string comparison notice a change in
    // any of them. A column that is not named here could change without PostRow showing it.
    const std::string columns = "title, body, views, public, owner, tags, secret";
    return Query("SELECT json_array(" + columns + ") FROM posts WHERE id = '" + id + "'");
  }
};

// A list silently leaves out what the caller may not see, while a view of the same record answers
// 404. For bob, the list gives p1, p3 and p4, and viewing p2 gives 404; root gets all four both
// ways.
TEST_F(CrudE2E, ListAndViewFollowTheRulesForEachCaller) {
  struct Case {
    std::string who;
    std::vector<std::string> listed;
    std::vector<std::string> viewable;
  };
  // In each row the two id lists are equal, so a caller can view exactly the seeded posts that the
  // list shows. Compared with the guest, ann gains p2 and bob gains p4.
  const std::vector<Case> cases = {
      {"", {"p1", "p3"}, {"p1", "p3"}},
      {"ann", {"p1", "p2", "p3"}, {"p1", "p2", "p3"}},
      {"bob", {"p1", "p3", "p4"}, {"p1", "p3", "p4"}},
      {"root", {"p1", "p2", "p3", "p4"}, {"p1", "p2", "p3", "p4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("caller " + (c.who.empty() ? std::string("guest") : c.who));
    // The seeded posts only: other tests add their own.
    auto list = Call("GET", kPosts + "?sort=id&filter=" + Enc("title ~ 'Post p'"), c.who);
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_EQ(Ids(list), c.listed);
    for (const char* id : {"p1", "p2", "p3", "p4"}) {
      auto view = Call("GET", kPosts + "/" + RecordId(id), c.who);
      // The vector holds std::string, so std::find compares the text of id and not its pointer.
      const bool allowed = std::find(c.viewable.begin(), c.viewable.end(), id) != c.viewable.end();
      EXPECT_EQ(view.status, allowed ? 200 : 404) << id << " " << view.text;
    }
  }
}

// Bob may not see p2, and no post zz exists. Status, body and headers have to agree, or the
// difference would reveal that p2 exists.
TEST_F(CrudE2E, AHiddenRecordAndAMissingOneGetTheSameAnswer) {
  auto hidden = Call("GET", kPosts + "/" + RecordId("p2"), "bob");
  auto missing = Call("GET", kPosts + "/" + RecordId("zz"), "bob");
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.text,
            "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n");
  EXPECT_EQ(hidden.text, missing.text);
  auto without_date = [](std::string head) {
    // The two requests may fall in different seconds, so the Date line is cut out before the heads
    // are compared. The pattern stops at the carriage return, which leaves the next header line in
    // place and everything else still compared.
    return std::regex_replace(head, std::regex("\r\nDate: [^\r]*"), "");
  };
  EXPECT_EQ(without_date(hidden.raw.head), without_date(missing.raw.head));
}

TEST_F(CrudE2E, CollectionsAreFoundByNameOrIdAndUnknownOnesAreNotFound) {
  // The collection id is not a constant of the test; it is taken from a record's own answer and
  // then used in the path where the name usually stands.
  const std::string posts_id(
      Call("GET", kPosts + "/" + RecordId("p1")).body.at("collectionId").as_string());
  const std::string by_id = "/api/collections/" + posts_id + "/records";
  const std::string unknown = "/api/collections/nope/records";
  const std::string no_context = ErrorText(404, "Missing collection context.");
  // Writes with a body find the collection first to size the body limit.
  const std::string no_valid_context = ErrorText(404, "Missing or invalid collection context.");
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // An unknown collection and an unknown record both give 404 but with different messages. In the
  // paged row, four seeded posts at one per page make totalItems 4 and totalPages 4, although only
  // p1 is in the answer.
  const std::vector<Case> cases = {
      {"GET", by_id + "/" + RecordId("p1") + "?fields=id", "", 200,
       R"({"id":")" + RecordId("p1") + "\"}\n"},
      {"GET", by_id + "?fields=id&perPage=1&sort=id&filter=" + Enc("title ~ 'Post p'"), "", 200,
       R"({"items":[{"id":")" + RecordId("p1") +
           R"("}],"page":1,"perPage":1,"totalItems":4,"totalPages":4})"
           "\n"},
      {"GET", unknown, "", 404, no_context},
      {"GET", unknown + "/" + RecordId("p1"), "", 404, no_context},
      {"DELETE", unknown + "/" + RecordId("p1"), "", 404, no_context},
      {"POST", unknown, R"({"title":"x"})", 404, no_valid_context},
      {"PATCH", unknown + "/" + RecordId("p1"), R"({"title":"x"})", 404, no_valid_context},
      {"GET", kPosts + "/" + RecordId("zz"), "", 404, kNotFound},
      {"PATCH", kPosts + "/" + RecordId("zz"), R"({"title":"x"})", 404, kNotFound},
      {"DELETE", kPosts + "/" + RecordId("zz"), "", 404, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A superuser, so that no rule is in the way.
    auto a = Call(c.method, c.target, "root", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(a.raw.Header("Content-Type"), "application/json");
  }
}

TEST_F(CrudE2E, ViewCollectionsAreReadButNeverWritten) {
  const std::string titles = "/api/collections/post_titles/records";
  const std::string unsupported = ErrorText(400, "Unsupported collection type.");
  // The writes are sent as root, so the 400 comes from the kind of collection and not from a rule.
  // The PATCH and DELETE use the id of a real post, which makes the check on the posts table below
  // meaningful.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", titles},
           {"PATCH", titles + "/" + RecordId("p1")},
           {"DELETE", titles + "/" + RecordId("p1")}}) {
    SCOPED_TRACE(method);
    auto a = Call(method, target, "root", method == "DELETE" ? "" : R"({"title":"x"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.text, unsupported);
  }
  // Reading the posts table directly shows that neither the PATCH with title x nor the DELETE
  // reached the row behind the view.
  EXPECT_EQ(Query("SELECT title FROM posts WHERE id = '" + RecordId("p1") + "'"), "Post p1");

  // No caller is named for these reads, yet p2 and p4 come back, which the posts rule hides from a
  // guest. The view collection answers by its own rules and not by those of the table it reads.
  auto list = Call("GET", titles + "?filter=" + Enc("id = '" + RecordId("p2") + "'"));
  ASSERT_EQ(list.status, 200) << list.text;
  ASSERT_EQ(Ids(list), std::vector<std::string>{"p2"});
  EXPECT_EQ(Field(list.body.at("items").at(0), "title"), "\"Post p2\"");
  auto view = Call("GET", titles + "/" + RecordId("p4"));
  EXPECT_EQ(view.status, 200) << view.text;
  EXPECT_EQ(Field(view.body, "title"), "\"Post p4\"");
}

TEST_F(CrudE2E, UnsetRulesLeaveEveryActionToSuperusers) {
  // Root creates a real audit record first, so that the refusals below concern an existing id and
  // there is a stored value to check afterwards.
  auto note = Call("POST", kAudit, "root", R"({"note":"kept"})");
  ASSERT_EQ(note.status, 200) << note.text;
  const std::string audit_id(note.body.at("id").as_string());
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"GET", kAudit, ""},
      {"GET", kAudit + "/" + audit_id, ""},
      {"POST", kAudit, R"({"note":"x"})"},
      {"PATCH", kAudit + "/" + audit_id, R"({"note":"x"})"},
      {"DELETE", kAudit + "/" + audit_id, ""},
      {"DELETE", kMembers + "/" + MemberId("ann"), ""},
      {"DELETE", kMembers + "/" + MemberId("bob"), ""},
      {"POST", kNotes, R"({"text":"x"})"},
      {"DELETE", kNotes + "/" + RecordId("n1"), ""},
  };
  for (const auto& c : cases) {
    // The caller admin is an ordinary member here, not a superuser, so the manage access used in
    // other tests does not help where a rule is unset.
    for (const char* who : {"", "ann", "admin"}) {
      SCOPED_TRACE(c.method + " " + c.target + " by " + (*who ? who : "a guest"));
      auto a = Call(c.method, c.target, who, c.body);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.text, kSuperusersOnly);
    }
  }
  // The 9 requests were sent by 3 callers, 27 refusals in all. The database must still hold the
  // original note and both members, because a 403 sent after the write would pass the status
  // checks alone.
  EXPECT_EQ(Query("SELECT note FROM audit WHERE id = '" + audit_id + "'"), "kept");
  EXPECT_EQ(Query("SELECT count(*) FROM members WHERE id IN ('" + MemberId("ann") + "', '" +
                  MemberId("bob") + "')"),
            "2");

  // A superuser goes through all of them.
  auto list = Call("GET", kAudit + "?filter=" + Enc("id = '" + audit_id + "'"), "root");
  EXPECT_EQ(list.status, 200) << list.text;
  // The filter narrows the list to this test's own record, so audit rows left by other tests
  // cannot change the total.
  EXPECT_EQ(list.body.at("totalItems").as_int64(), 1);
  auto updated = Call("PATCH", kAudit + "/" + audit_id, "root", R"({"note":"changed"})");
  EXPECT_EQ(updated.status, 200) << updated.text;
  EXPECT_EQ(Field(updated.body, "note"), "\"changed\"");
  EXPECT_EQ(Call("DELETE", kAudit + "/" + audit_id, "root").status, 204);
  // The superuser's delete is tried on a member made for the purpose. The data directory is shared
  // by the suite, so removing ann or bob would break the tests that sign in as them.
  auto member = Call("POST", kMembers, "root",
                     R"({"email":"short-lived@example.com","password":"pass-word-1",)"
                     R"("passwordConfirm":"pass-word-1"})");
  ASSERT_EQ(member.status, 200) << member.text;
  const std::string member_id(member.body.at("id").as_string());
  EXPECT_EQ(Call("DELETE", kMembers + "/" + member_id, "root").status, 204);
  EXPECT_EQ(Query("SELECT count(*) FROM members WHERE id = '" + member_id + "'"), "0");
}

// Three outcomes are kept apart. Filters or sorts on @collection and @request are refused to
// non-superusers with 403; bad syntax, unknown fields and hidden fields get one and the same 400;
// an unmet list rule is no error and only leaves records out.
TEST_F(CrudE2E, ListFiltersAndSortsAreCheckedForTheCaller) {
  const std::string seeded = "title ~ 'Post p'";
  struct Case {
    std::string who, target;
    int status;
    std::string text;  // the whole answer, when it is an error
    // The default lets the error rows leave out the ids, which are compared only when the expected
    // status is 200.
    std::vector<std::string> ids = {};
  };
  // A hidden field must answer like an unknown one: ann gets the same 400 for secret as for
  // nothing. Sorting is covered too, since the order of the results would give away something of
  // the hidden values. Root may use both; sorting by -secret puts p4 first.
  const std::vector<Case> cases = {
      {"ann", kPosts + "?filter=" + Enc("@collection.comments.message = 'first'"), 403,
       ErrorText(403, "Only superusers can filter by @collection.")},
      {"ann", kPosts + "?sort=" + Enc("@request.auth.id"), 403,
       ErrorText(403, "Only superusers can filter by @request.")},
      {"", kPosts + "?filter=" + Enc("@request.auth.id = ''"), 403,
       ErrorText(403, "Only superusers can filter by @request.")},
      {"root",
       kPosts + "?sort=id&filter=" + Enc(seeded + " && @collection.comments.post ?= id"),
       200,
       "",
       {"p1", "p3"}},
      {"root",
       kPosts + "?sort=id&filter=" + Enc(seeded + " && @request.auth.id != ''"),
       200,
       "",
       {"p1", "p2", "p3", "p4"}},
      {"ann", kPosts + "?filter=" + Enc("title ==="), 400, kBadRequest},
      {"ann", kPosts + "?filter=" + Enc("nothing = 1"), 400, kBadRequest},
      {"ann", kPosts + "?sort=nothing", 400, kBadRequest},
      // Hidden fields: superusers only.
      {"ann", kPosts + "?filter=" + Enc("secret = 'secret of p1'"), 400, kBadRequest},
      {"ann", kPosts + "?sort=secret", 400, kBadRequest},
      {"", kNotes + "?filter=" + Enc("pin = 'open'"), 400, kBadRequest},
      {"root", kPosts + "?filter=" + Enc("secret = 'secret of p1'"), 200, "", {"p1"}},
      {"root", kPosts + "?sort=-secret&filter=" + Enc(seeded), 200, "", {"p4", "p3", "p2", "p1"}},
      {"bob", kMembers, 200, "", {"bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.who.empty() ? std::string("guest") : c.who) + " " + c.target);
    auto a = Call("GET", c.target, c.who);
    EXPECT_EQ(a.status, c.status) << a.text;
    // An empty text marks a row that expects success, where the ids are compared in place of the
    // whole answer.
    if (!c.text.empty()) {
      EXPECT_EQ(a.text, c.text);
    }
    if (c.status == 200) {
      EXPECT_EQ(Ids(a), c.ids);
    }
  }
  // A rule the caller does not meet hides records; it does not refuse the list.
  EXPECT_EQ(
      Call("GET", kMembers).text,
      std::string(R"({"items":[],"page":1,"perPage":30,"totalItems":0,"totalPages":0})") + "\n");
}

TEST_F(CrudE2E, ListsArePagedInAFixedEnvelope) {
  // With fields=id every item is just {"id":"..."}, so the whole answer can be built by hand and
  // compared as text, envelope included.
  const std::string base = kPosts + "?fields=id&sort=id&filter=" + Enc("title ~ 'Post p'");
  struct Case {
    std::string params;
    std::vector<std::string> ids;
    int page, per_page, total_items, total_pages;
  };
  // The page count rounds up: 4 posts at 3 per page make 2 pages, and page 2 holds only p4. A
  // perPage of 5000 is cut to 1000, and without one it is 30. With skipTotal both totals are -1.
  // Page 9 lies past the end, yet answers 200 with no items and keeps its number.
  const std::vector<Case> cases = {
      {"", {"p1", "p2", "p3", "p4"}, 1, 30, 4, 1},
      {"&perPage=3&page=2", {"p4"}, 2, 3, 4, 2},
      {"&perPage=5000", {"p1", "p2", "p3", "p4"}, 1, 1000, 4, 1},
      {"&perPage=2&skipTotal=1", {"p1", "p2"}, 1, 2, -1, -1},
      {"&page=9", {}, 9, 30, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string items;
    for (const auto& id : c.ids) {
      // The comma goes before every item but the first, so an empty id list leaves "items":[] as
      // the server writes it.
      items += std::string(items.empty() ? "" : ",") + R"({"id":")" + RecordId(id) + "\"}";
    }
    auto a = Call("GET", base + c.params, "root");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, "{\"items\":[" + items + "],\"page\":" + std::to_string(c.page) +
                          ",\"perPage\":" + std::to_string(c.per_page) +
                          ",\"totalItems\":" + std::to_string(c.total_items) +
                          ",\"totalPages\":" + std::to_string(c.total_pages) + "}\n");
  }
}

// The rule is checked against the owner in the request, as there is no stored record yet. Ann may
// create for ann but not for bob, a guest and admin may not create for ann, and root may create
// for anyone. The refusal is a 400, unlike the 404 of updates and deletes.
TEST_F(CrudE2E, TheCreateRuleSeesTheSubmittedValues) {
  struct Case {
    std::string who, owner;
    int status;
  };
  const std::vector<Case> cases = {
      {"ann", "ann", 200}, {"ann", "bob", 400},   {"bob", "bob", 200},
      {"", "ann", 400},    {"admin", "ann", 400}, {"root", "bob", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.who.empty() ? std::string("guest") : c.who) + " for " + c.owner);
    // The count is taken anew for each row, because the successful rows before it have added
    // posts.
    const std::string before = Count("posts");
    auto a =
        Call("POST", kPosts, c.who, R"({"title":"Ruled","owner":")" + MemberId(c.owner) + "\"}");
    EXPECT_EQ(a.status, c.status) << a.text;
    if (c.status == 200) {
      EXPECT_EQ(Field(a.body, "owner"), Quoted(MemberId(c.owner)));
      EXPECT_EQ(Count("posts"), std::to_string(std::stoi(before) + 1));
    } else {
      EXPECT_EQ(a.text, kCreateFailed);
      EXPECT_EQ(Count("posts"), before);
    }
  }
}

TEST_F(CrudE2E, AFailedCreateAnswersItsFieldErrorsAndWritesNothing) {
  const std::string required = R"({"code":"validation_required","message":"Cannot be blank."})";
  const std::string mismatch =
      R"({"code":"validation_values_mismatch","message":"Values don't match."})";
  struct Case {
    std::string who, table, body, data;
  };
  // The bodies fail for the named fields only. Ann's post has an owner that meets the create rule
  // but no title, so title is the one error. A member with neither password field gets both errors
  // in one answer, while two differing passwords put the error on passwordConfirm alone.
  const std::vector<Case> cases = {
      {"ann", "posts", R"({"owner":")" + MemberId("ann") + R"(","views":3})",
       R"({"title":)" + required + "}"},
      {"", "comments", R"({"message":"lost"})", R"({"post":)" + required + "}"},
      {"", "comments", R"({"post":")" + RecordId("p1") + "\"}", R"({"message":)" + required + "}"},
      {"", "members", R"({"email":"nopass@example.com"})",
       R"({"password":)" + required + R"(,"passwordConfirm":)" + required + "}"},
      {"", "members",
       R"({"email":"typo@example.com","password":"pass-word-1","passwordConfirm":"pass-word-2"})",
       R"({"passwordConfirm":)" + mismatch + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.body);
    const std::string before = Count(c.table);
    auto a = Call("POST", "/api/collections/" + c.table + "/records", c.who, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.text, ErrorText(400, "Failed to create record.", c.data));
    // The row count shows that validation comes before anything is kept, so a failed create leaves
    // no partial record.
    EXPECT_EQ(Count(c.table), before);
  }
}

TEST_F(CrudE2E, ACreatedRecordReadsBackAsItWasAnswered) {
  struct Case {
    std::string who, target, body;
  };
  // The values are ones that could change on the way: a fraction, markup, a relation list, letters
  // outside ASCII and escaped quotes. In the raw literals the backslash before a quote reaches the
  // server as a JSON escape.
  const std::vector<Case> cases = {
      {"ann", kPosts,
       R"({"title":"Round trip","body":"<p>x</p>","views":2.5,"public":true,"owner":")" +
           MemberId("ann") + R"(","tags":[")" + RecordId("t2") + R"("]})"},
      {"", kComments, R"({"message":"hi","post":")" + RecordId("p3") + "\"}"},
      {"root", kAudit, R"({"note":"ünïcode \"quoted\""})"},
      {"root", kMembers,
       R"({"email":"roundtrip@example.com","emailVisibility":true,"name":"Round",)"
       R"("password":"pass-word-1","passwordConfirm":"pass-word-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto created = Call("POST", c.target, c.who, c.body);
    ASSERT_EQ(created.status, 200) << created.text;
    // The record is read back by the caller who created it, since hidden fields and e-mails depend
    // on who asks. With another caller the two texts could rightly differ.
    auto read = Call("GET", c.target + "/" + std::string(created.body.at("id").as_string()), c.who);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.text, created.text);
  }
}

TEST_F(CrudE2E, UpdatesFollowTheRuleOnTheStoredRecordAndFailedOnesChangeNothing) {
  // The starting value of views matters: one of the failing updates below tries to add 5 to it,
  // and the last check expects it to be 10 still.
  const std::string id = NewPost("ann", "ann", R"(,"views":10)");
  const std::string target = kPosts + "/" + id;
  struct Case {
    std::string who, body;
    int status;
    std::string text;   // the whole answer when it is an error
    std::string title;  // the stored title afterwards
  };
  // The rows build on each other and must stay in this order, as each title is the one stored
  // after that row. In the fifth row the blank title fails the whole update, so the valid "views+"
  // beside it must not be applied either. After ann hands the post to bob, she gets 404 and he
  // gets 200.
  const std::vector<Case> cases = {
      {"bob", R"({"title":"by bob"})", 404, kNotFound, "Made by a test"},
      {"", R"({"title":"by a guest"})", 404, kNotFound, "Made by a test"},
      {"ann", R"({"title":"by ann"})", 200, "", "by ann"},
      {"root", R"({"title":"by root"})", 200, "", "by root"},
      {"ann", R"({"title":"","views+":5})", 400,
       ErrorText(400, "Failed to update record.",
                 R"({"title":{"code":"validation_required","message":"Cannot be blank."}})"),
       "by root"},
      {"ann", R"({"title":)", 400, ErrorText(400, "Failed to read the submitted data."), "by root"},
      // The rule reads the stored owner, so ann may give her post away, once.
      {"ann", R"({"owner":")" + MemberId("bob") + "\"}", 200, "", "by root"},
      {"ann", R"({"title":"ann again"})", 404, kNotFound, "by root"},
      {"bob", R"({"title":"now bob's"})", 200, "", "now bob's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.who.empty() ? std::string("guest") : c.who) + " " + c.body);
    const std::string before = PostRow(id);
    auto a = Call("PATCH", target, c.who, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    if (c.status == 200) {
      EXPECT_EQ(Field(a.body, "title"), Quoted(c.title));
    } else {
      EXPECT_EQ(a.text, c.text);
      // The whole row is compared and not just the title, so a field saved before the update
      // failed would show.
      EXPECT_EQ(PostRow(id), before);
    }
    EXPECT_EQ(Query("SELECT title FROM posts WHERE id = '" + id + "'"), c.title);
  }
  // Only the owner has moved, to bob. Had the rejected "views+" been applied, the text would end
  // in 15.
  EXPECT_EQ(Query("SELECT owner || ' ' || views FROM posts WHERE id = '" + id + "'"),
            MemberId("bob") + " 10");
}

TEST_F(CrudE2E, UpdateRulesSeeTheSubmittedBodyAndHiddenFields) {
  auto make = [](const std::string& pin) {
    // Notes are created as root because their create rule is unset, and because a pin sent by
    // anyone else would be dropped.
    auto a = Call("POST", kNotes, "root", R"({"text":"draft","pin":")" + pin + "\"}");
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? std::string(a.body.at("id").as_string()) : "";
  };
  const std::string open = make("open");
  const std::string closed = make("closed");
  auto stored = [](const std::string& id) {
    return Query("SELECT text || '|' || pin FROM notes WHERE id = '" + id + "'");
  };
  struct Case {
    std::string id, body;
    int status;
    std::string stored;
  };
  // All updates come from a guest. The text "locked" is refused although the note is open, so the
  // rule sees the submitted value; the closed note is refused although the same text passed on the
  // open one, so the rule also sees the stored pin. The third row succeeds with 200 and still
  // leaves pin open.
  const std::vector<Case> cases = {
      {open, R"({"text":"locked"})", 404, "draft|open"},
      {open, R"({"text":"edited"})", 200, "edited|open"},
      // pin is hidden: a guest's value is dropped, not saved.
      {open, R"({"pin":"closed"})", 200, "edited|open"},
      {closed, R"({"text":"edited"})", 404, "draft|closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = Call("PATCH", kNotes + "/" + c.id, "", c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    if (c.status == 404) {
      EXPECT_EQ(a.text, kNotFound);
    }
    EXPECT_EQ(stored(c.id), c.stored);
  }
}

TEST_F(CrudE2E, ModifiersChangeStoredNumbersAndRelationLists) {
  const std::string id = NewPost("ann", "ann", R"(,"views":10)");
  const std::string t1 = Quoted(RecordId("t1")), t2 = Quoted(RecordId("t2"));
  struct Step {
    std::string body, field, value;
  };
  // Each step starts from the result of the one before. Views go from 10 to 15 and then to 12;
  // tags go from empty to t1, then t1 and t2, then t2 alone. The tag modifiers take a single id as
  // well as an array, and an added id goes at the end.
  const std::vector<Step> steps = {
      {R"({"views+":5})", "views", "15"},
      {R"({"views-":3})", "views", "12"},
      {R"({"tags+":)" + t1 + "}", "tags", "[" + t1 + "]"},
      {R"({"tags+":[)" + t2 + "]}", "tags", "[" + t1 + "," + t2 + "]"},
      {R"({"tags-":)" + t1 + "}", "tags", "[" + t2 + "]"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    auto a = Call("PATCH", kPosts + "/" + id, "ann", s.body);
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(Field(a.body, s.field), s.value);
  }
  // The stored row is read once more, because the answers alone would not show that the final
  // values were saved.
  EXPECT_EQ(Query("SELECT views || ' ' || tags FROM posts WHERE id = '" + id + "'"),
            "12 [" + t2 + "]");
}

TEST_F(CrudE2E, DeletesAnswerNoContentAndKeepRequiredRelationTargets) {
  auto exists = [](const std::string& table, const std::string& id) {
    return Query("SELECT count(*) FROM " + table + " WHERE id = '" + id + "'") == "1";
  };
  // The refused deletes come first, while the post exists, so their 404 is due to the rule. Ann's
  // second delete below gets the same 404 because the record is then really gone.
  const std::string id = NewPost("ann", "ann");
  for (const char* who : {"bob", ""}) {
    SCOPED_TRACE(*who ? who : "guest");
    auto a = Call("DELETE", kPosts + "/" + id, who);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.text, kNotFound);
    EXPECT_TRUE(exists("posts", id));
  }
  auto deleted = Call("DELETE", kPosts + "/" + id, "ann");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.text, "");
  EXPECT_FALSE(exists("posts", id));
  EXPECT_EQ(Call("DELETE", kPosts + "/" + id, "ann").text, kNotFound);

  const std::string bobs = NewPost("bob", "bob");
  EXPECT_EQ(Call("DELETE", kPosts + "/" + bobs, "root").status, 204);
  EXPECT_FALSE(exists("posts", bobs));

  const std::string referenced = NewPost("ann", "ann");
  // A comment cannot exist without its post, so this reference blocks the delete. Ann owns the
  // post and meets the delete rule, which is why the answer is a 400 with a reason and not a 404.
  auto comment = Call("POST", kComments, "", R"({"message":"keep","post":")" + referenced + "\"}");
  ASSERT_EQ(comment.status, 200) << comment.text;
  const std::string comment_id(comment.body.at("id").as_string());
  auto refused = Call("DELETE", kPosts + "/" + referenced, "ann");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text, ErrorText(400,
                                    "Failed to delete record. Make sure that the record is not "
                                    "part of a required relation reference."));
  EXPECT_TRUE(exists("posts", referenced));
  EXPECT_TRUE(exists("comments", comment_id));
  // The order matters: once the comment is gone nothing requires the post any more, and the same
  // request by ann that was refused now succeeds.
  EXPECT_EQ(Call("DELETE", kComments + "/" + comment_id).status, 204);
  EXPECT_EQ(Call("DELETE", kPosts + "/" + referenced, "ann").status, 204);
  EXPECT_FALSE(exists("posts", referenced));
}

TEST_F(CrudE2E, HiddenFieldsAreForSuperusersButRulesMayUseThem) {
  const std::string p1 = kPosts + "/" + RecordId("p1");
  EXPECT_EQ(Field(Call("GET", p1, "ann").body, "secret"), "");
  EXPECT_EQ(Field(Call("GET", p1, "root").body, "secret"), "\"secret of p1\"");
  auto listed = Call("GET", kPosts + "?filter=" + Enc("id = '" + RecordId("p1") + "'"), "ann");
  ASSERT_EQ(Ids(listed), std::vector<std::string>{"p1"});
  EXPECT_EQ(Field(listed.body.at("items").at(0), "secret"), "");

  auto secret_of = [](const std::string& id) {
    return Query("SELECT secret FROM posts WHERE id = '" + id + "'");
  };
  // A value for a hidden field is no error when a plain member sends it. The create succeeds, and
  // the value is neither in the answer nor in the database.
  auto by_ann = Call("POST", kPosts, "ann",
                     R"({"title":"t","secret":"ann's","owner":")" + MemberId("ann") + "\"}");
  ASSERT_EQ(by_ann.status, 200) << by_ann.text;
  const std::string id(by_ann.body.at("id").as_string());
  EXPECT_EQ(Field(by_ann.body, "secret"), "");
  EXPECT_EQ(secret_of(id), "");

  auto by_root = Call("PATCH", kPosts + "/" + id, "root", R"({"secret":"root's"})");
  EXPECT_EQ(Field(by_root.body, "secret"), "\"root's\"");
  EXPECT_EQ(secret_of(id), "root's");
  // Here a value is already stored, which shows that ann's own value is ignored and does not clear
  // or replace the one root set. Her title in the same body is still saved.
  auto ann_again = Call("PATCH", kPosts + "/" + id, "ann", R"({"title":"t2","secret":"ann's"})");
  EXPECT_EQ(ann_again.status, 200) << ann_again.text;
  EXPECT_EQ(Field(ann_again.body, "title"), "\"t2\"");
  EXPECT_EQ(secret_of(id), "root's");

  // Root's body names no owner and is accepted, so owner is not a required field; it is the create
  // rule that ties other callers to it.
  auto created_by_root = Call("POST", kPosts, "root", R"({"title":"t","secret":"from root"})");
  EXPECT_EQ(Field(created_by_root.body, "secret"), "\"from root\"");
  EXPECT_EQ(secret_of(std::string(created_by_root.body.at("id").as_string())), "from root");

  // The notes rule reads the hidden pin.
  auto notes = Call("GET", kNotes + "?sort=id");
  ASSERT_EQ(notes.status, 200) << notes.text;
  const auto note_ids = Ids(notes);
  // The list is searched for n1 and n2 and not compared as a whole, since another test of the
  // suite adds notes of its own, some of them open and so visible here.
  EXPECT_NE(std::find(note_ids.begin(), note_ids.end(), "n1"), note_ids.end());
  EXPECT_EQ(std::find(note_ids.begin(), note_ids.end(), "n2"), note_ids.end());
  for (const auto& item : notes.body.at("items").as_array()) EXPECT_EQ(Field(item, "pin"), "");
  EXPECT_EQ(Call("GET", kNotes + "/" + RecordId("n2")).text, kNotFound);
  EXPECT_EQ(Field(Call("GET", kNotes + "/" + RecordId("n2"), "root").body, "pin"), "\"closed\"");
}

TEST_F(CrudE2E, ExpandAndFieldsShapeTheAnswerWithinTheRelatedRules) {
  // The ids under expand.<key> ("" when the key is absent), and whether each carries an e-mail.
  auto expanded = [](const json::value& body, const std::string& key) {
    if (!body.is_object() || !body.as_object().contains("expand")) return std::string();
    const auto& expand = body.at("expand").as_object();
    if (!expand.contains(key)) return std::string();
    std::string out;
    // A trailing @ marks a record that carries an email key, so "ann@" means that ann is expanded
    // with her e-mail and "bob" would mean bob without it.
    auto add = [&](const json::value& r) {
      std::string id(r.at("id").as_string());
      while (id.ends_with('0')) id.pop_back();
      out += (out.empty() ? "" : " ") + id + (r.as_object().contains("email") ? "@" : "");
    };
    // A relation to one record expands to an object, while tags and comments_via_post expand to
    // arrays; both shapes end up as the same kind of text.
    if (expand.at(key).is_array()) {
      for (const auto& r : expand.at(key).as_array()) add(r);
    } else {
      add(expand.at(key));
    }
    return out;
  };
  const std::string p1 = kPosts + "/" + RecordId("p1");
  const std::string p3 = kPosts + "/" + RecordId("p3");
  struct Case {
    std::string who, target, key, ids;
  };
  // A related record the caller may not see is left out of expand, and the request still answers
  // 200. A guest gets no owner for p1, and ann gets her own record but not bob's. The rows with
  // comments_via_post expect exactly c1 and c2, so no other test may leave a comment on p1.
  const std::vector<Case> cases = {
      {"ann", p1 + "?expand=owner", "owner", "ann@"},
      {"", p1 + "?expand=owner", "owner", ""},
      {"ann", p3 + "?expand=owner", "owner", ""},
      {"bob", p3 + "?expand=owner", "owner", "bob@"},
      {"admin", p3 + "?expand=owner", "owner", "bob@"},
      {"ann", p1 + "?expand=tags", "tags", ""},
      {"root", p1 + "?expand=tags", "tags", "t1 t2"},
      {"", p1 + "?expand=comments_via_post", "comments_via_post", "c1 c2"},
      {"ann", p1 + "?expand=owner,comments_via_post", "comments_via_post", "c1 c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.who.empty() ? std::string("guest") : c.who) + " " + c.target);
    auto a = Call("GET", c.target, c.who);
    EXPECT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(expanded(a.body, c.key), c.ids);
  }

  struct Pick {
    std::string query, text;
  };
  // The excerpt cuts by characters: 5 keeps "Hello" and the true adds the dots, while 200 exceeds
  // the 17 characters of the text and returns it whole without dots. An expanded record must be
  // named in fields too, or it would be trimmed away; here only the owner's name remains of it.
  const std::vector<Pick> picks = {
      {"fields=id,title", R"({"id":")" + RecordId("p1") + R"(","title":"Post p1"})"},
      {"fields=body:excerpt(5,true)", R"({"body":"Hello..."})"},
      {"fields=body:excerpt(200)", R"({"body":"Hello world of p1"})"},
      {"fields=id,expand.owner.name&expand=owner",
       R"({"expand":{"owner":{"name":"ann"}},"id":")" + RecordId("p1") + "\"}"},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.query);
    EXPECT_EQ(Call("GET", p1 + "?" + p.query, "ann").text, p.text + "\n");
  }
}

TEST_F(CrudE2E, BodiesAreReadAsJsonFormsOrMultipart) {
  const std::string ann = MemberId("ann");
  // The empty line between the part's header and its value is required by the multipart format, as
  // are the CRLF line ends. The delimiter is the boundary from the content type with two dashes in
  // front.
  auto part = [](const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
  };
  // The members of the JSON in @jsonPayload are merged with the plain parts into one record: title
  // and owner come from parts, views, public and tags from the payload. The final delimiter needs
  // two more dashes at its end.
  const std::string multipart =
      part("title", "Multipart") + part("owner", ann) +
      part("@jsonPayload", R"({"views":7,"public":true,"tags":[")" + RecordId("t1") + "\"]}") +
      "--XyZ--\r\n";
  struct Case {
    std::string body, content_type;
    std::string title, views, is_public, tags;
  };
  // The expected values are JSON text, so "3" stands for a number and "true" for a boolean. The
  // form sends both as plain text, and they have to be converted to the type of the field; a
  // string would come back in quotes and fail.
  const std::vector<Case> cases = {
      {"title=Form%20post&views=3&public=true&owner=" + ann, "application/x-www-form-urlencoded",
       "Form post", "3", "true", "[]"},
      {multipart, "multipart/form-data; boundary=XyZ", "Multipart", "7", "true",
       "[" + Quoted(RecordId("t1")) + "]"},
      {R"({"title":"Json","views":1,"public":false,"owner":")" + ann + "\"}", "application/json",
       "Json", "1", "false", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto a = Call("POST", kPosts, "ann", c.body, c.content_type);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(Field(a.body, "title"), Quoted(c.title));
    EXPECT_EQ(Field(a.body, "views"), c.views);
    EXPECT_EQ(Field(a.body, "public"), c.is_public);
    EXPECT_EQ(Field(a.body, "tags"), c.tags);
  }

  const std::string unreadable = ErrorText(400, "Failed to read the submitted data.");
  // This count is taken after the successful posts above, so the bodies below must leave it
  // unchanged.
  const std::string before = Count("posts");
  // The bodies fail in different ways: a string cut short, an array where an object is needed, an
  // extra brace after a complete object, and a well-formed multipart body whose JSON payload is
  // broken.
  const std::vector<std::pair<std::string, std::string>> unreadable_bodies = {
      {R"({"title":"cut)", "application/json"},
      {R"([1,2])", "application/json"},
      {R"({"title":"a"}})", "application/json"},
      {part("@jsonPayload", R"({"views":)") + "--XyZ--\r\n", "multipart/form-data; boundary=XyZ"},
  };
  for (const auto& [body, content_type] : unreadable_bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("POST", kPosts, "ann", body, content_type).text, unreadable);
  }
  EXPECT_EQ(Count("posts"), before);
}

TEST_F(CrudE2E, EmailsShowToTheRecordItselfToManagersAndWhenMadeVisible) {
  // Whether each listed member carries its e-mail ("ann@ bob" : ann's shown, bob's not).
  auto emails = [](const Answer& a) {
    std::string out;
    for (const auto& item : a.body.at("items").as_array()) {
      std::string id(item.at("id").as_string());
      // Members signed up by this and other tests would otherwise appear in the lists of admin and
      // root and make the result depend on what ran before.
      if (id != MemberId("ann") && id != MemberId("bob") && id != MemberId("admin")) continue;
      while (id.ends_with('0')) id.pop_back();
      out += (out.empty() ? "" : " ") + id + (item.as_object().contains("email") ? "@" : "");
    }
    return out;
  };
  // The members rule shows ann only her own record, with its e-mail. Admin and root see the three
  // members and their e-mails, in the order of the names.
  EXPECT_EQ(emails(Call("GET", kMembers + "?sort=name", "ann")), "ann@");
  EXPECT_EQ(emails(Call("GET", kMembers + "?sort=name", "admin")), "admin@ ann@ bob@");
  EXPECT_EQ(emails(Call("GET", kMembers + "?sort=name", "root")), "admin@ ann@ bob@");

  // A guest's sign-up answer is about somebody else's record.
  for (const bool visible : {false, true}) {
    SCOPED_TRACE(visible ? "visible" : "hidden");
    const std::string email = std::string("signup-") + (visible ? "v" : "h") + "@example.com";
    auto a =
        Call("POST", kMembers, "",
             R"({"email":")" + email + R"(","emailVisibility":)" + (visible ? "true" : "false") +
                 R"(,"password":"pass-word-1","passwordConfirm":"pass-word-1"})");
    ASSERT_EQ(a.status, 200) << a.text;
    // With the visibility off, even the guest who has just sent the address does not get it back.
    // The emailVisibility flag itself is shown in both cases.
    EXPECT_EQ(Field(a.body, "email"), visible ? Quoted(email) : "");
    EXPECT_EQ(Field(a.body, "emailVisibility"), visible ? "true" : "false");
  }
}

TEST_F(CrudE2E, VerifiedAndEmailChangesNeedManageAccess) {
  const std::string mismatch =
      R"({"code":"validation_values_mismatch","message":"Values don't match."})";
  const std::string bob = kMembers + "/" + MemberId("bob");
  struct Case {
    std::string method, target, who, body;
    int status;
    std::string text;  // the whole answer when it is an error
  };
  // Without manage access, changing verified or the e-mail is a validation error on that field,
  // even on one's own record. Admin may create a verified member but gets 404 on updating bob,
  // because the update rule is checked first.
  const std::vector<Case> cases = {
      {"POST", kMembers, "",
       R"({"email":"self-verified@example.com","verified":true,"password":"pass-word-1",)"
       R"("passwordConfirm":"pass-word-1"})",
       400, ErrorText(400, "Failed to create record.", R"({"verified":)" + mismatch + "}")},
      {"PATCH", bob, "bob", R"({"verified":true})", 400,
       ErrorText(400, "Failed to update record.", R"({"verified":)" + mismatch + "}")},
      {"PATCH", bob, "bob", R"({"email":"bob2@example.com"})", 400,
       ErrorText(400, "Failed to update record.", R"({"email":)" + mismatch + "}")},
      // The manage rule comes on top of the update rule, which admin does not meet.
      {"PATCH", bob, "admin", R"({"verified":true})", 404, kNotFound},
      {"POST", kMembers, "admin",
       R"({"email":"made-verified@example.com","verified":true,"password":"pass-word-1",)"
       R"("passwordConfirm":"pass-word-1"})",
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " by " + (c.who.empty() ? std::string("guest") : c.who) + " " + c.body);
    const std::string before = Count("members");
    auto a = Call(c.method, c.target, c.who, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    // The one row that succeeds is admin's create, so the other branch can name its e-mail
    // outright. A new row with status 200 would need its own expected values there.
    if (c.status != 200) {
      EXPECT_EQ(a.text, c.text);
      EXPECT_EQ(Count("members"), before);
    } else {
      EXPECT_EQ(Field(a.body, "verified"), "true");
      EXPECT_EQ(Field(a.body, "email"), "\"made-verified@example.com\"");
    }
  }
  // After three refused updates bob's stored e-mail and verified flag are as they were, with 0
  // standing for false.
  EXPECT_EQ(
      Query("SELECT email || ' ' || verified FROM members WHERE id = '" + MemberId("bob") + "'"),
      "bob@example.com 0");
}

TEST_F(CrudE2E, ChangingAPasswordNeedsTheOldOneAndEndsTheOldToken) {
  const std::string cat = kMembers + "/" + MemberId("cat");
  auto stored = [](const std::string& column) {
    return Query("SELECT " + column + " FROM members WHERE id = '" + MemberId("cat") + "'");
  };
  // The token has to work at first, or the 404 at the end would prove nothing. Cat is used by this
  // test alone, as the test leaves her token unusable for the rest of the suite.
  ASSERT_EQ(Call("GET", cat, "cat").status, 200);
  const std::string old_hash = stored("password"), old_key = stored("tokenKey");
  // The new password is fixed to cat-password-2. An empty old_password leaves the oldPassword
  // member out altogether, so the first row tests a missing value and not a blank one.
  auto change = [](const std::string& old_password, const std::string& confirm) {
    std::string body = "{";
    if (!old_password.empty()) body += R"("oldPassword":")" + old_password + "\",";
    return body + R"("password":"cat-password-2","passwordConfirm":")" + confirm + "\"}";
  };
  const std::string bad_old_password =
      R"({"oldPassword":{"code":"validation_invalid_old_password",)"
      R"("message":"Missing or invalid old password."}})";
  struct Case {
    std::string body, data;
  };
  // A missing and a wrong old password get the same error. In the last row the old password is
  // right, so only the confirmation is at fault.
  const std::vector<Case> cases = {
      {change("", "cat-password-2"), bad_old_password},
      {change("wrong-password", "cat-password-2"), bad_old_password},
      {change("cat-password-1", "cat-password-3"),
       R"({"passwordConfirm":{"code":"validation_values_mismatch",)"
       R"("message":"Values don't match."}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = Call("PATCH", cat, "cat", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.text, ErrorText(400, "Failed to update record.", c.data));
    // Both columns are compared after each refusal: a changed hash would mean the password was
    // replaced, and a changed tokenKey would already have ended cat's token for the next row.
    EXPECT_EQ(stored("password"), old_hash);
    EXPECT_EQ(stored("tokenKey"), old_key);
  }

  auto changed = Call("PATCH", cat, "cat", change("cat-password-1", "cat-password-2"));
  EXPECT_EQ(changed.status, 200) << changed.text;
  EXPECT_NE(stored("password"), old_hash);
  EXPECT_NE(stored("tokenKey"), old_key);
  // The old token now counts for nothing: cat's record is out of a guest's reach.
  EXPECT_EQ(Call("GET", cat, "cat").text, kNotFound);
  // The update is tried with the old token as well, and the stored name is checked after it, so
  // the token is shown to be useless for writing and not just for reading.
  EXPECT_EQ(Call("PATCH", cat, "cat", R"({"name":"still cat?"})").text, kNotFound);
  EXPECT_EQ(stored("name"), "cat");
}

}  // namespace
}  // namespace kd
