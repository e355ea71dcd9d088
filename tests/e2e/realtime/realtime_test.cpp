// Realtime over loopback: the real executable on the seeded data of crud_fixture.h, and plain
// Python readers of its event streams (http.client) as the clients.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/crud_fixture.h"
#include "support/event_stream_reader.h"
#include "support/served_keldra.h"
#include "support/test_support.h"

namespace kd {
namespace {

namespace json = boost::json;
using Answer = test::ServedKeldra::Answer;
using test::MemberId;
using test::RecordId;

// Readers open event streams on the served executable, subscribe to topics over HTTP, and then
// records are changed as root and the events that arrive are compared. A stream comes first,
// because Subscribe must send the client id the server gave to it. Actions boils events down to
// short strings that can be compared as a list. WaitEvents counts from the start of a stream, so
// the expected numbers in a test add up from step to step.
class RealtimeE2E : public test::ServedSuite<RealtimeE2E, test::CrudData> {
 protected:
  // One stream, read by a Python process.
  class Reader : public test::EventStreamReader {
   public:
    // This compiles without a fixture object only because server_ and cwd_ are static members of
    // the suite.
    Reader() : EventStreamReader(server_->address(), cwd_->path()) {}

    // Posts the topics for this reader's client id with the authorization of who; an empty who is
    // a guest. The answer is returned unchecked, so that tests can also expect refusals.
    Answer Subscribe(const std::string& who, const std::vector<std::string>& subscriptions) const {
      json::array list;
      for (const auto& s : subscriptions) list.emplace_back(s);
      return Call("POST", "/api/realtime", who,
                  json::serialize(json::object{{"clientId", id()}, {"subscriptions", list}}));
    }
  };

  // The event's data is JSON text inside JSON, so it is parsed a second time. A created post with
  // id abc gives "create abc".
  static std::string Action(const json::value& event) {
    auto data = json::parse(std::string(event.at("data").as_string()));
    return std::string(data.at("action").as_string()) + " " +
           std::string(data.at("record").at("id").as_string());
  }
  // Keeps the order of arrival, so comparing the result also checks the order of the events.
  static std::vector<std::string> Actions(const std::vector<json::value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(Action(e));
    return out;
  }

  // A new post by root for owner.
  static std::string NewPost(const std::string& owner, bool is_public, int views = 0) {
    auto a = Call("POST", "/api/collections/posts/records", "root",
                  json::serialize(json::object{{"title", "Realtime post"},
                                               {"owner", MemberId(owner)},
                                               {"public", is_public},
                                               {"views", views}}));
    // EXPECT rather than ASSERT, since a gtest ASSERT can only be used in a function that returns
    // void. After a failure the caller gets an empty id.
    EXPECT_EQ(a.status, 200) << a.text;
    return a.status == 200 ? std::string(a.body.at("id").as_string()) : "";
  }
};

TEST_F(RealtimeE2E, TheStreamOpensWithItsClientId) {
  Reader reader;
  auto lines = reader.Lines();
  // Stops here if lines are missing, as the checks below index the first two.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("status"), 200);
  EXPECT_EQ(lines[0].at("type"), "text/event-stream");
  ASSERT_EQ(reader.id().size(), 40u);
  EXPECT_EQ(lines[1].at("event"), "KD_CONNECT");
  // Compared as text, so spacing and escaping count too, not just the parsed value.
  EXPECT_EQ(lines[1].at("data").as_string(), "{\"clientId\":\"" + reader.id() + "\"}");
}

TEST_F(RealtimeE2E, EachSubscriberGetsWhatItsRulesAllow) {
  Reader guest, bob, root;
  ASSERT_EQ(guest.Subscribe("", {"posts/*"}).status, 204);
  ASSERT_EQ(bob.Subscribe("bob", {"posts/*"}).status, 204);
  ASSERT_EQ(root.Subscribe("root", {"posts/*"}).status, 204);
  // The private post is made first on purpose: if a guest were sent it, it would stand before the
  // public one and the comparison below would fail.
  const std::string hidden = NewPost("bob", false);
  const std::string shown = NewPost("ann", true);
  EXPECT_EQ(Actions(guest.WaitEvents(1)), std::vector<std::string>{"create " + shown});
  // bob gets the private post as its owner, while the guest's list holds only the public one.
  EXPECT_EQ(Actions(bob.WaitEvents(2)),
            (std::vector<std::string>{"create " + hidden, "create " + shown}));
  EXPECT_EQ(Actions(root.WaitEvents(2)),
            (std::vector<std::string>{"create " + hidden, "create " + shown}));
  // The subscriber's own record view: bob sees his e-mail, a guest sees none.
  ASSERT_EQ(bob.Subscribe("bob", {"members/" + MemberId("bob")}).status, 204);
  ASSERT_EQ(guest.Subscribe("", {"members/" + MemberId("bob")}).status, 204);
  ASSERT_EQ(Call("PATCH", "/api/collections/members/records/" + MemberId("bob"), "root",
                 R"({"name":"Bob"})")
                .status,
            200);
  // Three is the total for this stream: two posts from before and now the member update, which is
  // therefore at index 2.
  auto bob_events = bob.WaitEvents(3);
  ASSERT_EQ(bob_events.size(), 3u);
  auto member = json::parse(std::string(bob_events[2].at("data").as_string()));
  EXPECT_EQ(member.at("record").at("email"), "bob@example.com");
  // Still the one post from before. It is checked after bob's event has arrived, so the change has
  // already been sent to a subscriber by then.
  EXPECT_EQ(guest.Events().size(), 1u);  // members can be viewed only by themselves or admins
}

TEST_F(RealtimeE2E, TopicsOptionsAndTheirNames) {
  Reader reader;
  // Created before the subscription, so that its creation is not among the events counted below.
  // Its 10 views are under the filter's bound of 100.
  const std::string id = NewPost("ann", true, 10);
  // The options are percent-encoded JSON, here a query with the filter views>100.
  const std::string filtered =
      "posts/*?options=" + std::string("%7B%22query%22%3A%7B%22filter%22%3A%22views%3E100%22%7D%7D");
  const std::string shaped =
      "posts?options=" +
      std::string("%7B%22query%22%3A%7B%22expand%22%3A%22owner%22%2C%22fields%22%3A%22id%2C"
                  "expand.owner.name%22%7D%7D");
  ASSERT_EQ(reader.Subscribe("ann", {"posts/" + id, "posts/*", filtered, shaped}).status, 204);
  ASSERT_EQ(Call("PATCH", "/api/collections/posts/records/" + id, "root", R"({"views":11})").status,
            200);
  // One update reaches three of the four subscriptions: 11 views do not pass the filter.
  auto events = reader.WaitEvents(3);
  std::vector<std::string> names;
  for (const auto& e : events) names.emplace_back(e.at("event").as_string());
  // Sorting makes the check independent of the order in which the topics are served. '*' sorts
  // before letters and digits, and '/' before '?', which gives the order expected below.
  std::sort(names.begin(), names.end());
  // An event is named by the topic exactly as subscribed, options included, so a client can tell
  // apart two subscriptions to the same collection.
  EXPECT_EQ(names, (std::vector<std::string>{"posts/*", "posts/" + id, shaped}));
  for (const auto& e : events) {
    if (e.at("event").as_string() != shaped) continue;
    EXPECT_EQ(e.at("data").as_string(), "{\"action\":\"update\",\"record\":{\"expand\":{\"owner\":"
                                         "{\"name\":\"ann\"}},\"id\":\"" +
                                             id + "\"}}");
  }
  // Over the filter's bound, the filtered subscription hears of it too.
  ASSERT_EQ(
      Call("PATCH", "/api/collections/posts/records/" + id, "root", R"({"views":101})").status,
      200);
  // The three earlier events plus one for each of the four subscriptions, as 101 passes the
  // filter.
  EXPECT_EQ(reader.WaitEvents(7).size(), 7u);
}

TEST_F(RealtimeE2E, DeletesArriveOnlyOnceCommitted) {
  Reader reader;
  ASSERT_EQ(reader.Subscribe("root", {"posts/*"}).status, 204);
  // p1 has comments that require it: the delete fails and is rolled back.
  auto refused = Call("DELETE", "/api/collections/posts/records/" + RecordId("p1"), "root");
  ASSERT_EQ(refused.status, 400) << refused.text;
  const std::string id = NewPost("ann", false);
  ASSERT_EQ(Call("DELETE", "/api/collections/posts/records/" + id, "root").status, 204);
  // Had the refused delete sent an event, it would come before this "create" and the lists would
  // differ.
  EXPECT_EQ(Actions(reader.WaitEvents(2)),
            (std::vector<std::string>{"create " + id, "delete " + id}));
}

TEST_F(RealtimeE2E, SubscriptionsKeepTheirAuthorizationAndLimits) {
  Reader reader;
  // From here on the client belongs to ann's authorization.
  ASSERT_EQ(reader.Subscribe("ann", {"posts/*"}).status, 204);
  const std::string mismatch =
      "{\"data\":{},\"message\":\"The current and the previous request authorization don't "
      "match.\",\"status\":403}\n";
  // The same client id is refused with another member's token and also with none.
  EXPECT_EQ(reader.Subscribe("bob", {"posts/*"}).text, mismatch);
  EXPECT_EQ(reader.Subscribe("", {"posts/*"}).text, mismatch);
  // An empty list is valid, and the refused attempts have not taken the client from ann.
  EXPECT_EQ(reader.Subscribe("ann", {}).status, 204);

  EXPECT_EQ(Call("POST", "/api/realtime", "", R"({"clientId":"nobody","subscriptions":[]})").text,
            "{\"data\":{},\"message\":\"Missing or invalid client id.\",\"status\":404}\n");
  // All entries are the same topic, so repeated ones count towards the limit. The error is
  // reported for the list as a whole, while a topic that is too long is reported under its index,
  // "0".
  std::vector<std::string> many(1001, "posts");
  auto too_many = reader.Subscribe("ann", many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body.at("data").at("subscriptions").at("code"), "validation_length_too_long");
  auto too_long = reader.Subscribe("ann", {std::string(2501, 'p')});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body.at("data").at("subscriptions").at("0").at("code"),
            "validation_length_too_long");
  // A missing client id is a validation error, unlike the unknown one above, which gives 404.
  EXPECT_EQ(Call("POST", "/api/realtime", "", R"({"subscriptions":[]})").body.at("data").at(
                "clientId").at("code"),
            "validation_required");
}

TEST_F(RealtimeE2E, ANewPasswordEndsWhatTheOldTokenUnlocked) {
  Reader reader;
  ASSERT_EQ(reader.Subscribe("cat", {"members/" + MemberId("cat")}).status, 204);
  ASSERT_EQ(Call("PATCH", "/api/collections/members/records/" + MemberId("cat"), "root",
                 R"({"name":"Cat"})")
                .status,
            200);
  // Shows that the subscription works before the password changes; otherwise silence later would
  // prove nothing.
  ASSERT_EQ(reader.WaitEvents(1).size(), 1u);
  ASSERT_EQ(Call("PATCH", "/api/collections/members/records/" + MemberId("cat"), "root",
                 R"({"password":"cat-password-2","passwordConfirm":"cat-password-2"})")
                .status,
            200);
  // The update is made by root and succeeds, so only cat's outdated token can keep its event back.
  ASSERT_EQ(Call("PATCH", "/api/collections/members/records/" + MemberId("cat"), "root",
                 R"({"name":"Cat again"})")
                .status,
            200);
  // The password change itself is still seen with the old token; nothing after it.
  EXPECT_EQ(reader.WaitEvents(2).size(), 2u);
}

TEST_F(RealtimeE2E, AnExpiredTokenUnlocksNothingMore) {
  auto impersonated = Call("POST", "/api/collections/members/impersonate/" + MemberId("ann"),
                           "root", R"({"duration":2})");
  ASSERT_EQ(impersonated.status, 200) << impersonated.text;
  const std::string token(impersonated.body.at("token").as_string());
  Reader reader;
  json::array topics{"members/" + MemberId("ann")};
  // Called directly because Subscribe takes a member's name, and here the short-lived token itself
  // has to be sent.
  auto subscribed = server_->Call(
      "POST", "/api/realtime",
      "Authorization: " + token + "\r\nContent-Type: application/json\r\n",
      json::serialize(json::object{{"clientId", reader.id()}, {"subscriptions", topics}}));
  ASSERT_EQ(subscribed.status, 204) << subscribed.text;
  // Renames as root, so the expiry of ann's token affects only the subscription and not the
  // update.
  auto rename = [](const std::string& name) {
    return Call("PATCH", "/api/collections/members/records/" + MemberId("ann"), "root",
                R"({"name":")" + name + "\"}").status;
  };
  ASSERT_EQ(rename("Ann"), 200);
  // This event has to be sent within the token's two seconds, and shows that the token did unlock
  // the record.
  ASSERT_EQ(reader.WaitEvents(1).size(), 1u);
  // The token was issued before this wait, so 2100 ms are sure to outlast its 2 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(rename("ann"), 200);
  // There is no event to wait for, so a fixed pause gives an unwanted one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(reader.Events().size(), 1u);
}

}  // namespace
}  // namespace kd
