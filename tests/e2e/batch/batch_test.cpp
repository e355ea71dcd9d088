// The batch API of the real executable over loopback, on the seeded data of crud_fixture.h.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "support/crud_fixture.h"
#include "support/served_keldra.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace json = boost::json;
using test::MemberId;
using test::RecordId;

// The tests build sub-requests with Sub, send them as one call with Batch and read the answer by
// position: an array of results on success, or an error keyed by the index of the sub-request that
// failed. Count then asks the database itself what was kept, which is how a rollback is proved.
// The server is held in a static member, so settings outlast the call that made them, and each
// test begins by setting the batch limits it needs. Titles and messages carry a prefix per test,
// such as "rb " or "rl ", so that the counts pick out their own rows.
const std::string kPosts = "/api/collections/posts/records";

// Passing the class itself as a template argument gives it its own instantiation of the base, and
// with it its own static members.
class BatchE2E : public test::ServedSuite<BatchE2E, test::CrudData> {
 protected:
  // Writes all four values each time, so no limit of an earlier call remains. The ASSERT leaves
  // only this function; the calling test goes on.
  static void SetBatch(bool enabled, int max_requests = 10, int64_t max_body_size = 0) {
    auto a = Call(
        "PATCH", "/api/settings", "root",
        json::serialize(json::object{{"batch", json::object{{"enabled", enabled},
                                                            {"maxRequests", max_requests},
                                                            {"timeout", 3},
                                                            {"maxBodySize", max_body_size}}}}));
    ASSERT_EQ(a.status, 200) << a.text;
  }
  static Answer Batch(const std::string& who, const json::array& requests) {
    return Call("POST", "/api/batch", who, json::serialize(json::object{{"requests", requests}}));
  }
  // The body is sent even when it is empty, as for a DELETE. The method goes out as written, so a
  // test can choose its case.
  static json::object Sub(std::string method, std::string url, json::object body = {}) {
    return {{"method", method}, {"url", url}, {"body", body}};
  }
  // Reads the table directly, so no API rule can hide a row. The result is text, hence comparisons
  // with "1" and not 1.
  static std::string Count(const std::string& table, const std::string& where) {
    return server_->Query("SELECT count(*) FROM " + table + " WHERE " + where);
  }
};

TEST_F(BatchE2E, DisabledBatchIsRefused) {
  SetBatch(false);
  auto a = Batch("root", {Sub("DELETE", kPosts + "/" + RecordId("p4"))});
  EXPECT_EQ(a.status, 403);
  // The full text is compared, so the order of the keys and the final newline count as well.
  EXPECT_EQ(a.text,
            "{\"data\":{},\"message\":\"Batch requests are not allowed.\",\"status\":403}\n");
  EXPECT_EQ(Count("posts", "id='" + RecordId("p4") + "'"), "1");
}

TEST_F(BatchE2E, CreateUpdateUpsertAndDeleteInOneCall) {
  SetBatch(true);
  const json::string owner(MemberId("ann"));
  // The two PUTs show both sides of an upsert: p2 exists and is updated, while batchupsert0001
  // doesn't and is inserted. The lowercase "patch" must work like "PATCH".
  auto a =
      Batch("ann", {Sub("POST", kPosts, {{"title", "batch new"}, {"owner", owner}}),
                    Sub("patch", kPosts + "/" + RecordId("p1") + "?fields=id,title",
                        {{"title", "batch changed"}}),
                    Sub("PUT", kPosts, {{"id", RecordId("p2")}, {"title", "batch upserted"}}),
                    Sub("PUT", kPosts + "?fields=id",
                        {{"id", "batchupsert0001"}, {"title", "batch inserted"}, {"owner", owner}}),
                    Sub("DELETE", "/api/collections/comments/records/" + RecordId("c2"))});
  ASSERT_EQ(a.status, 200) << a.text;
  const json::array& results = a.body.as_array();
  ASSERT_EQ(results.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i].at("status"), 200) << i;
  EXPECT_EQ(results[0].at("body").at("title"), "batch new");
  // The fields parameter in a sub-request's own URL trims that result only; the first result, sent
  // without one, still has its title.
  EXPECT_EQ(json::serialize(results[1].at("body")),
            R"({"id":")" + RecordId("p1") + R"(","title":"batch changed"})");
  EXPECT_EQ(results[2].at("body").at("id").as_string(), RecordId("p2"));
  EXPECT_EQ(json::serialize(results[3].at("body")), R"({"id":"batchupsert0001"})");
  EXPECT_EQ(json::serialize(results[4]), R"({"body":null,"status":204})");
  // The four are new, changed, upserted and inserted, so the title changes of p1 and p2 were
  // stored along with the two new rows.
  EXPECT_EQ(Count("posts", "title LIKE 'batch %'"), "4");
  EXPECT_EQ(Count("posts", "id='" + RecordId("p2") + "' AND title='batch upserted'"), "1");
  EXPECT_EQ(Count("comments", "id='" + RecordId("c2") + "'"), "0");
}

TEST_F(BatchE2E, AFailureRollsBackEverythingAndReportsItsPosition) {
  SetBatch(true);
  const json::string owner(MemberId("bob"));
  // position is the zero-based index of the failing sub-request, as a JSON key; response is the
  // error body of that sub-request.
  struct Case {
    const char* name;
    json::array requests;
    std::string position;
    std::string response;
  };
  // In each case a valid sub-request comes before the failing one, so there is something to undo.
  // In the last one, p4 is deleted before the update of p1 is refused.
  const Case cases[] = {
      {"invalid second create",
       {Sub("POST", kPosts, {{"title", "rb one"}, {"owner", owner}}),
        Sub("POST", kPosts, {{"body", "rb two has no title"}, {"owner", owner}}),
        Sub("POST", kPosts, {{"title", "rb three"}, {"owner", owner}})},
       "1",
       R"({"data":{"title":{"code":"validation_required","message":"Cannot be blank."}},)"
       R"("message":"Failed to create record.","status":400})"},
      {"unknown action",
       {Sub("POST", kPosts, {{"title", "rb four"}, {"owner", owner}}), Sub("GET", kPosts)},
       "1",
       R"({"data":{},"message":"Something went wrong while processing your request.",)"
       R"("status":400})"},
      {"rule of the last one",
       {Sub("DELETE", kPosts + "/" + RecordId("p4")),
        Sub("PATCH", kPosts + "/" + RecordId("p1"), {{"title", "rb not bob's"}})},
       "1",
       R"({"data":{},"message":"The requested resource wasn't found.","status":404})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Batch("bob", c.requests);
    // The batch as a whole answers 400 even when the sub-request failed with another status, such
    // as the 404 of the last case; that one appears only inside response.
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.body.at("message"), "Batch transaction failed.");
    // The whole object is compared, so exactly one position may be reported: for the first case
    // that is "1", with nothing about the third create.
    EXPECT_EQ(json::serialize(a.body.at("data")),
              R"({"requests":{")" + c.position +
                  R"(":{"code":"batch_request_failed","message":"Batch request failed.",)"
                  R"("response":)" +
                  c.response + "}}}");
  }
  EXPECT_EQ(Count("posts", "title LIKE 'rb %'"), "0");
  EXPECT_EQ(Count("posts", "id='" + RecordId("p4") + "'"), "1");
}

TEST_F(BatchE2E, LimitsOnCountSizeAndItems) {
  // At most 2 sub-requests and 400 bytes of body.
  SetBatch(true, 2, 400);
  // Three small items make a body of about 230 bytes, below 400, so only the count is over its
  // limit.
  auto too_many = Batch("root", {Sub("DELETE", kPosts + "/x"), Sub("DELETE", kPosts + "/y"),
                                 Sub("DELETE", kPosts + "/z")});
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.text,
            "{\"data\":{\"requests\":{\"code\":\"validation_length_too_long\",\"message\":"
            "\"The length must be no more than 2.\",\"params\":{\"max\":\"2\"}}},\"message\":"
            "\"Invalid batch request data.\",\"status\":400}\n");
  // Two items are within the count, and both are faulty. The errors are keyed by position and then
  // by field, and the first doesn't hide the second.
  auto bad_item = Batch("root", {Sub("HEAD", kPosts), Sub("POST", "")});
  EXPECT_EQ(bad_item.status, 400);
  EXPECT_EQ(json::serialize(bad_item.body.at("data")),
            R"({"requests":{"0":{"method":{"code":"validation_in_invalid",)"
            R"("message":"Must be a valid value."}},"1":{"url":{"code":"validation_required",)"
            R"("message":"Cannot be blank."}}}})");
  auto empty = Batch("root", {});
  EXPECT_EQ(empty.status, 400);
  // Sent with Call, since Batch can only send an array.
  auto unreadable = Call("POST", "/api/batch", "root", R"({"requests":"no"})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body.at("message"), "Failed to read the submitted batch data.");
  // A single sub-request is within the count, but its title alone is 500 bytes, which is over the
  // 400 allowed.
  auto large = Batch("root", {Sub("POST", kPosts, {{"title", std::string(500, 'x')}})});
  EXPECT_EQ(large.status, 413) << large.text;
  EXPECT_EQ(Count("posts", "length(title)=500"), "0");
}

TEST_F(BatchE2E, RulesApplyAndASubRequestAuthorizationIsIgnored) {
  SetBatch(true);
  // The sub-request carries root's token in its own headers, while the batch is sent by ann.
  json::object with_root = Sub("POST", "/api/collections/audit/records", {{"note", "sneaky"}});
  with_root["headers"] =
      json::object{{"Authorization", data_->Tokens().at("root")}, {"X-Forwarded-For", "1.2.3.4"}};
  auto a = Batch("ann", {with_root});
  EXPECT_EQ(a.status, 400);
  // The inner 403 shows that the sub-request ran as ann and not as root.
  EXPECT_EQ(json::serialize(a.body.at("data").at("requests").at("0").at("response")),
            R"({"data":{},"message":"Only superusers can perform this action.","status":403})");
  // A guest may not create a post owned by someone.
  auto guest =
      Batch("", {Sub("POST", kPosts, {{"title", "guest post"}, {"owner", MemberId("ann")}})});
  EXPECT_EQ(guest.status, 400);
  EXPECT_EQ(guest.body.at("data").at("requests").at("0").at("response").at("message"),
            "Failed to create record.");
  // The same kind of create succeeds when root sends the batch, so the refusal above was due to
  // the caller.
  auto as_root = Batch("root", {Sub("POST", "/api/collections/audit/records", {{"note", "ok"}})});
  EXPECT_EQ(as_root.status, 200) << as_root.text;
  EXPECT_EQ(Count("audit", "note='sneaky'"), "0");
  EXPECT_EQ(Count("audit", "note='ok'"), "1");
}

TEST_F(BatchE2E, CollectionRateLimitsCountEachSubRequest) {
  SetBatch(true);
  // The rule allows 2 creates of comments in 3600 seconds, a window long enough not to run out
  // during the test.
  auto limits = [](bool enabled) {
    return Call("PATCH", "/api/settings", "root",
                json::serialize(json::object{
                    {"rateLimits",
                     json::object{{"enabled", enabled},
                                  {"rules", json::array{json::object{{"label", "comments:create"},
                                                                     {"maxRequests", 2},
                                                                     {"duration", 3600}}}}}}}));
  };
  ASSERT_EQ(limits(true).status, 200);
  const std::string url = "/api/collections/comments/records";
  json::array creates;
  for (const char* message : {"rl one", "rl two", "rl three"}) {
    creates.push_back(Sub("POST", url, {{"post", RecordId("p1")}, {"message", message}}));
  }
  auto a = Batch("ann", creates);
  // The two creates the batch made count for the same request made alone.
  auto alone = Call("POST", url, "ann", json::serialize(creates[0].at("body")));
  // Switched off before the answers are checked, so that the limit doesn't reach into other tests
  // on this server.
  ASSERT_EQ(limits(false).status, 200);
  EXPECT_EQ(a.status, 400) << a.text;
  // Positions 0 and 1 use up the limit of 2, so the third create, at position 2, is the one
  // refused.
  EXPECT_EQ(json::serialize(a.body.at("data")),
            R"({"requests":{"2":{"code":"batch_request_failed","message":"Batch request failed.",)"
            R"("response":{"data":{},"message":"Too Many Requests.","status":429}}}})");
  EXPECT_EQ(alone.status, 429) << alone.text;
  // The rollback removes the two comments but not their use of the limit, which is why the single
  // create was refused as well.
  EXPECT_EQ(Count("comments", "message LIKE 'rl %'"), "0");
}

TEST_F(BatchE2E, MultipartBatchAttachesFilesToTheirSubRequests) {
  SetBatch(true);
  // The empty createRule lets anyone create records, which the batch below needs, as it is sent
  // without a token.
  auto docs = Call("POST", "/api/collections", "root", R"({"name":"docs","type":"base",
      "createRule":"","fields":[{"name":"title","type":"text"},
      {"name":"attachment","type":"file","maxSelect":3,"maxSize":100000}]})");
  ASSERT_EQ(docs.status, 200) << docs.text;
  const std::string url = "/api/collections/docs/records";
  // The JSON part holds the sub-requests without their files; those follow as parts of their own,
  // tied to a sub-request by the index in the part's name.
  const std::string payload = json::serialize(
      json::object{{"requests", json::array{Sub("POST", url, {{"title", "first"}}),
                                            Sub("POST", url, {{"title", "second"}})}}});
  const std::string boundary = "XbatchBoundaryX";
  std::string body;
  // Appends one part to body. The line break after the content belongs to the next delimiter, so
  // it doesn't become part of the file.
  auto part = [&](const std::string& disposition, const std::string& content) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition +
            "\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n";
  };
  part("name=\"@jsonPayload\"", payload);
  // The index can be written as requests.0 or as requests[1]; both count from zero. Repeating a
  // name adds another file to the same field.
  part("name=\"requests.0.attachment\"; filename=\"one.txt\"", "first file");
  part("name=\"requests[1].attachment\"; filename=\"two.txt\"", "second file");
  part("name=\"requests[1].attachment\"; filename=\"three.txt\"", "third file");
  body += "--" + boundary + "--\r\n";
  auto a = Call("POST", "/api/batch", "", body, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(a.status, 200) << a.text;
  // The field takes up to 3 files, so its value is an array even when there is only one.
  const auto& first = a.body.at(0).at("body").at("attachment").as_array();
  const auto& second = a.body.at(1).at("body").at("attachment").as_array();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 2u);
  // The stored name begins with that of the upload but isn't equal to it, so the download below
  // uses the name from the answer.
  EXPECT_TRUE(first[0].as_string().starts_with("one_"));
  EXPECT_TRUE(second[0].as_string().starts_with("two_"));
  EXPECT_TRUE(second[1].as_string().starts_with("three_"));
  const std::string id(a.body.at(1).at("body").at("id").as_string());
  // Fetching the last file by the id of the second record shows that content, name and record
  // belong together.
  auto file = Call("GET", "/api/files/docs/" + id + "/" + std::string(second[1].as_string()));
  EXPECT_EQ(file.text, "third file");
}

}  // namespace
}  // namespace kd
