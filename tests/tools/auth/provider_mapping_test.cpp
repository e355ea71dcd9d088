// How each built-in provider maps its profile answer to a user, with sample answers served by a
// stand-in profile server: the fields, when an address counts as verified, the refusals, and
// answers with missing fields or fields of the wrong JSON type.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tools/auth/provider.h"
#include "tools/auth/provider_server.h"

namespace kd::auth {
namespace {

// The table fills this by position: id, name, username, email, verified, avatar. Five of the six
// are strings, so swapping two of them would still compile and would silently compare the wrong
// fields.
struct Expected {
  std::string id = {};
  std::string name = {};
  std::string username = {};
  std::string email = {};
  bool verified = false;
  std::string avatar = {};
};

// Rows name their members, and C++ requires designated initializers to follow the order of
// declaration. A new member therefore needs a default and a place that fits the rows already
// written.
struct Row {
  std::string provider = {};
  std::string profile = {};  // the user-info answer
  // The answer of a provider's address list ("<user-info>/emails" or the sibling "emails");
  // empty: a 404.
  std::string list = {};
  // Decides which half of the check runs: with a text here, `user` is not looked at.
  std::string error = {};  // text the failure contains; empty: the mapping succeeds
  Expected user = {};
  // Has to be a JSON object, since `TokenWith` reads it as one. It matters for providers that send
  // part of the user with the token, such as the address in the VK row.
  std::string token_answer = "{}";  // what the token endpoint answered besides the token
};

class ProviderMappingTest : public ::testing::Test {
 protected:
  // The path has a parent on purpose: a list can then sit below the profile at /api/profile/emails
  // or beside it at /api/emails.
  static constexpr std::string_view kProfilePath = "/api/profile";

  // The provider with its profile (and the lists next to it) on the stand-in server.
  std::unique_ptr<Provider> Make(const std::string& name) {
    // An unknown name is recorded as a failure and gives a null pointer, which the callers check
    // before they use it. An ASSERT cannot stand here because it returns no value.
    auto provider = NewProviderByName(name);
    EXPECT_TRUE(provider) << name;
    if (!provider) return nullptr;
    (*provider)->SetClientId("cid");
    (*provider)->SetUserInfoURL(server_.URL(kProfilePath));
    return std::move(*provider);
  }

  void ServeProfile(const std::string& profile, const std::string& list) {
    // Removes what the previous row served, so its address list cannot answer for this one. The
    // recorded requests go as well, which the GraphQL test relies on when it expects exactly one
    // request in each round.
    server_.Clear();
    server_.Serve(std::string(kProfilePath), {200, profile});
    // Providers look for the list in different places, so it is served at both. With no list both
    // paths answer 404. The GitHub row without a list expects the whole fetch to fail on that,
    // while the Gitee row with a real profile address succeeds without one.
    if (!list.empty()) {
      server_.Serve(std::string(kProfilePath) + "/emails", {200, list});
      server_.Serve("/api/emails", {200, list});
    }
  }

  static Token TokenWith(const std::string& answer) {
    // These fixed values are what the table test later expects to find in the user.
    Token token{"tok", "bearer", "refresh", {}, {}};
    // `as_object` throws for any other kind of JSON, so a mistyped answer in a row ends the test
    // instead of passing unnoticed.
    token.Raw = boost::json::parse(answer).as_object();
    return token;
  }

  test::ProviderServer server_;
};

TEST_F(ProviderMappingTest, MapsEachProvidersProfile) {
  // Unconfirmed addresses are handled in two ways, and the rows pin down which provider does what.
  // Discord, Google, Kakao, Wakatime and the generic providers drop the address, and Kakao wants
  // it both valid and verified. Bitbucket and GitHub keep it with the verified flag off. Where the
  // profile says nothing about confirmation, as with Facebook, Gitea, GitLab or Microsoft, the
  // address is kept and never counts as verified. Spotify's address is left out altogether,
  // although the sample contains one.
  const std::vector<Row> rows = {
      // Bitbucket: the primary address from the list, verified when confirmed.
      {.provider = "bitbucket",
       .profile =
           R"({"uuid":"{b-1}","display_name":"Ada L","username":"ada",)"
           R"("account_status":"active","links":{"avatar":{"href":"https://bb.test/a.png"}}})",
       .list = R"({"values":[{"email":"old@bb.test","is_primary":false,"is_confirmed":true},)"
               R"({"email":"ada@bb.test","is_primary":true,"is_confirmed":true}]})",
       .user = {"{b-1}", "Ada L", "ada", "ada@bb.test", true, "https://bb.test/a.png"}},
      {.provider = "bitbucket",
       .profile = R"({"uuid":"{b-1}","account_status":"active"})",
       .list = R"({"values":[{"email":"ada@bb.test","is_primary":true,"is_confirmed":false}]})",
       .user = {"{b-1}", "", "", "ada@bb.test", false, ""}},
      {.provider = "bitbucket",
       .profile = R"({"uuid":"{b-1}","account_status":"active","links":{"avatar":"x"}})",
       .list = R"({"values":"x"})",
       .user = {"{b-1}", "", "", "", false, ""}},
      {.provider = "bitbucket",
       .profile = R"({"uuid":"{b-1}","account_status":"closed"})",
       .error = "the Bitbucket user is not active"},
      {.provider = "bitbucket",
       .profile = R"({"uuid":"{b-1}"})",
       .error = "the Bitbucket user is not active"},

      {.provider = "discord",
       .profile = R"({"id":"8035","username":"nelly","discriminator":"1337","avatar":"83ff",)"
                  R"("verified":true,"email":"nelly@discord.test"})",
       .user = {"8035", "nelly#1337", "nelly", "nelly@discord.test", true,
                "https://cdn.discordapp.com/avatars/8035/83ff.png"}},
      {.provider = "discord",
       .profile = R"({"id":"8035","username":"nelly","avatar":null,"verified":false,)"
                  R"("email":"nelly@discord.test"})",
       .user = {"8035", "nelly", "nelly", "", false, ""}},

      {.provider = "facebook",
       .profile = R"({"id":"10","name":"Ada","email":"ada@fb.test",)"
                  R"("picture":{"data":{"url":"https://fb.test/p.jpg"}}})",
       .user = {"10", "Ada", "", "ada@fb.test", false, "https://fb.test/p.jpg"}},

      {.provider = "gitea",
       .profile = R"({"id":7,"full_name":"Ada L","login":"ada","email":"ada@gitea.test",)"
                  R"("avatar_url":"https://gitea.test/a.png"})",
       .user = {"7", "Ada L", "ada", "ada@gitea.test", false, "https://gitea.test/a.png"}},

      // Gitee: a real profile address as it is; otherwise the confirmed primary one.
      {.provider = "gitee",
       .profile = R"({"id":9,"name":"Ada","login":"ada","avatar_url":"https://gitee.test/a.png",)"
                  R"("email":"ada@gitee.test"})",
       .user = {"9", "Ada", "ada", "ada@gitee.test", false, "https://gitee.test/a.png"}},
      {.provider = "gitee",
       .profile = R"({"id":9,"login":"ada","email":"hidden"})",
       .list = R"([{"email":"a@gitee.test","state":"unconfirmed","scope":["primary"]},)"
               R"({"email":"b@gitee.test","state":"confirmed","scope":["committed"]},)"
               R"({"email":"c@gitee.test","state":"confirmed","scope":["committed","primary"]}])",
       .user = {"9", "", "ada", "c@gitee.test", true, ""}},

      // GitHub: verified only when the list says so; the list fills a hidden address.
      {.provider = "github",
       .profile = R"({"id":1,"login":"octo","name":"Octo Cat","email":"octo@gh.test",)"
                  R"("avatar_url":"https://gh.test/o.png"})",
       .list = R"([{"email":"octo@gh.test","verified":true,"primary":false}])",
       .user = {"1", "Octo Cat", "octo", "octo@gh.test", true, "https://gh.test/o.png"}},
      {.provider = "github",
       .profile = R"({"id":1,"login":"octo","email":"octo@gh.test"})",
       .list = R"([{"email":"octo@gh.test","verified":false,"primary":true}])",
       .user = {"1", "", "octo", "octo@gh.test", false, ""}},
      {.provider = "github",
       .profile = R"({"id":1,"login":"octo","email":null})",
       .list = R"([{"email":"a@gh.test","verified":false,"primary":true},)"
               R"({"email":"b@gh.test","verified":true,"primary":false},)"
               R"({"email":"c@gh.test","verified":true,"primary":true}])",
       .user = {"1", "", "octo", "c@gh.test", true, ""}},
      {.provider = "github",
       .profile = R"({"id":1,"login":"octo"})",
       .error = "failed to fetch OAuth2 user profile via"},

      {.provider = "gitlab",
       .profile = R"({"id":3,"name":"Ada","username":"ada","email":"ada@gl.test",)"
                  R"("avatar_url":"https://gl.test/a.png"})",
       .user = {"3", "Ada", "ada", "ada@gl.test", false, "https://gl.test/a.png"}},

      {.provider = "google",
       .profile = R"({"sub":"1077","name":"Ada","picture":"https://g.test/p",)"
                  R"("email":"ada@g.test","email_verified":true})",
       .user = {"1077", "Ada", "", "ada@g.test", true, "https://g.test/p"}},
      {.provider = "google",
       .profile = R"({"sub":"1077","email":"ada@g.test","email_verified":false})",
       .user = {"1077", "", "", "", false, ""}},

      {.provider = "instagram2",
       .profile = R"({"id":"178","user_id":"1784","username":"ada.ig","name":"Ada",)"
                  R"("profile_picture_url":"https://ig.test/p.jpg"})",
       .user = {"1784", "Ada", "ada.ig", "", false, "https://ig.test/p.jpg"}},
      {.provider = "instagram2",
       .profile = R"({"id":178,"username":"ada.ig"})",
       .user = {"178", "", "ada.ig", "", false, ""}},

      {.provider = "kakao",
       .profile = R"({"id":123456789,"kakao_account":{"profile":{"nickname":"ada",)"
                  R"("profile_image_url":"https://k.test/p.jpg"},"email":"ada@kakao.test",)"
                  R"("is_email_valid":true,"is_email_verified":true}})",
       .user = {"123456789", "", "ada", "ada@kakao.test", true, "https://k.test/p.jpg"}},
      {.provider = "kakao",
       .profile = R"({"id":1,"kakao_account":{"email":"ada@kakao.test",)"
                  R"("is_email_valid":false,"is_email_verified":true}})",
       .user = {"1", "", "", "", false, ""}},

      {.provider = "linear",
       .profile =
           R"({"data":{"viewer":{"id":"lin-1","displayName":"ada","name":"Ada L",)"
           R"("email":"ada@linear.test","avatarUrl":"https://l.test/a.png","active":true}}})",
       .user = {"lin-1", "Ada L", "ada", "ada@linear.test", false, "https://l.test/a.png"}},
      {.provider = "linear",
       .profile = R"({"data":{"viewer":{"id":"lin-1","active":false}}})",
       .error = "the Linear user account is not active"},
      {.provider = "linear",
       .profile = R"({"errors":[{"message":"no"}]})",
       .error = "the Linear user account is not active"},

      {.provider = "livechat",
       .profile = R"({"account_id":"lc-1","name":"Ada","email":"ada@lc.test",)"
                  R"("email_verified":true,"avatar_url":"https://lc.test/a.png"})",
       .user = {"lc-1", "Ada", "", "ada@lc.test", true, "https://lc.test/a.png"}},

      {.provider = "mailcow",
       .profile = R"({"id":"42","username":"ada@mail.test","full_name":"Ada L",)"
                  R"("email":"ada@mail.test","active":1})",
       .user = {"42", "Ada L", "ada", "ada@mail.test", false, ""}},
      {.provider = "mailcow",
       .profile = R"({"id":"42","username":"ada","active":0})",
       .error = "the mailcow user is not active"},
      {.provider = "mailcow",
       .profile = R"({"id":"42","active":true})",
       .error = "the mailcow user is not active"},

      {.provider = "microsoft",
       .profile = R"({"id":"ms-1","displayName":"Ada","mail":"ada@ms.test"})",
       .user = {"ms-1", "Ada", "", "ada@ms.test", false, ""}},

      {.provider = "monday",
       .profile = R"({"data":{"me":{"id":"77","enabled":true,"email":"ada@m.test",)"
                  R"("is_verified":true,"name":"Ada","photo_small":"https://m.test/s.png"}}})",
       .user = {"77", "Ada", "", "ada@m.test", true, "https://m.test/s.png"}},
      {.provider = "monday",
       .profile = R"({"data":{"me":{"id":"77","enabled":false}}})",
       .error = "the monday.com user account is not enabled"},

      {.provider = "notion",
       .profile = R"({"object":"user","id":"bot-1","type":"bot","bot":{"owner":{"type":"user",)"
                  R"("user":{"id":"n-1","name":"Ada","avatar_url":"https://n.test/a.png",)"
                  R"("person":{"email":"ada@n.test"}}}}})",
       .user = {"n-1", "Ada", "", "ada@n.test", false, "https://n.test/a.png"}},
      {.provider = "notion",
       .profile = R"({"id":"bot-1","bot":{"owner":{"type":"workspace","workspace":true}}})",
       .user = {"", "", "", "", false, ""}},

      // A generic provider with a user-info address reads the claims from there.
      {.provider = "oidc",
       .profile = R"({"sub":"o-1","name":"Ada","preferred_username":"ada",)"
                  R"("picture":"https://o.test/p.png","email":"ada@o.test","email_verified":true})",
       .user = {"o-1", "Ada", "ada", "ada@o.test", true, "https://o.test/p.png"}},
      {.provider = "oidc3",
       .profile = R"({"sub":"o-1","email":"ada@o.test","email_verified":"false"})",
       .user = {"o-1", "", "", "", false, ""}},

      {.provider = "patreon",
       .profile = R"({"data":{"id":"p-1","type":"user","attributes":{"full_name":"Ada L",)"
                  R"("vanity":"ada","image_url":"https://p.test/i.png","email":"ada@p.test",)"
                  R"("is_email_verified":true}}})",
       .user = {"p-1", "Ada L", "ada", "ada@p.test", true, "https://p.test/i.png"}},

      {.provider = "planningcenter",
       .profile = R"({"data":{"id":"pc-1","attributes":{"name":"Ada",)"
                  R"("avatar":"https://pc.test/a.png","status":"active"}}})",
       .user = {"pc-1", "Ada", "", "", false, "https://pc.test/a.png"}},
      {.provider = "planningcenter",
       .profile = R"({"data":{"id":"pc-1","attributes":{"status":"inactive"}}})",
       .error = "the user is not active"},

      {.provider = "spotify",
       .profile = R"({"id":"sp-1","display_name":"Ada","email":"ada@sp.test",)"
                  R"("images":[{"url":"https://sp.test/1.jpg"},{"url":"https://sp.test/2.jpg"}]})",
       .user = {"sp-1", "Ada", "", "", false, "https://sp.test/1.jpg"}},
      {.provider = "spotify",
       .profile = R"({"id":"sp-1","images":["x"]})",
       .user = {"sp-1", "", "", "", false, ""}},

      {.provider = "strava",
       .profile = R"({"id":12,"firstname":"Ada","lastname":"Lovelace","username":"ada",)"
                  R"("profile":"https://s.test/p.jpg"})",
       .user = {"12", "Ada Lovelace", "ada", "", false, "https://s.test/p.jpg"}},
      {.provider = "strava",
       .profile = R"({"id":0,"firstname":"Ada"})",
       .user = {"", "Ada", "", "", false, ""}},

      {.provider = "trakt",
       .profile = R"({"user":{"username":"ada","name":"Ada L","ids":{"slug":"ada",)"
                  R"("uuid":"tr-uuid"},"images":{"avatar":{"full":"https://t.test/a.png"}}}})",
       .user = {"tr-uuid", "Ada L", "ada", "", false, "https://t.test/a.png"}},

      {.provider = "twitch",
       .profile = R"({"data":[{"id":"tw-1","login":"ada","display_name":"Ada",)"
                  R"("email":"ada@twitch.test","profile_image_url":"https://tw.test/p.png"}]})",
       .user = {"tw-1", "Ada", "ada", "ada@twitch.test", false, "https://tw.test/p.png"}},
      {.provider = "twitch", .profile = R"({"data":[]})", .error = "Failed to fetch AuthUser data"},
      {.provider = "twitch",
       .profile = R"({"data":{"id":"tw-1"}})",
       .error = "Failed to fetch AuthUser data"},

      {.provider = "twitter",
       .profile = R"({"data":{"id":"x-1","name":"Ada","username":"ada",)"
                  R"("profile_image_url":"https://x.test/p.jpg"}})",
       .user = {"x-1", "Ada", "ada", "", false, "https://x.test/p.jpg"}},

      // VK: the address is in the token answer.
      {.provider = "vk",
       .profile = R"({"response":[{"id":5,"first_name":"Ada","last_name":"","screen_name":"ada",)"
                  R"("photo_max":"https://vk.test/p.jpg"}]})",
       .user = {"5", "Ada", "ada", "ada@vk.test", false, "https://vk.test/p.jpg"},
       .token_answer = R"({"email":"ada@vk.test"})"},
      {.provider = "vk", .profile = R"({"response":[]})", .error = "missing response entry"},
      {.provider = "vk",
       .profile = R"({"error":{"error_code":5}})",
       .error = "missing response entry"},

      {.provider = "wakatime",
       .profile =
           R"({"data":{"id":"w-1","display_name":"Ada","username":"ada",)"
           R"("email":"ada@w.test","is_email_confirmed":true,"photo":"https://w.test/p.png",)"
           R"("photo_public":true}})",
       .user = {"w-1", "Ada", "ada", "ada@w.test", true, "https://w.test/p.png"}},
      {.provider = "wakatime",
       .profile = R"({"data":{"id":"w-1","email":"ada@w.test","is_email_confirmed":false,)"
                  R"("photo":"https://w.test/p.png","photo_public":false}})",
       .user = {"w-1", "", "", "", false, ""}},

      {.provider = "yandex",
       .profile = R"({"id":"y-1","login":"ada","real_name":"Ada L","default_email":"ada@ya.test",)"
                  R"("default_avatar_id":"131652443","is_avatar_empty":false})",
       .user = {"y-1", "Ada L", "ada", "ada@ya.test", false,
                "https://avatars.yandex.net/get-yapic/131652443/islands-200"}},
      {.provider = "yandex",
       .profile = R"({"id":"y-1","default_avatar_id":"0/0-0","is_avatar_empty":true})",
       .user = {"y-1", "", "", "", false, ""}},
  };

  for (const Row& row : rows) {
    // Several rows share a provider, so the trace includes the profile to tell them apart.
    SCOPED_TRACE(row.provider + " " + row.profile);
    // The answers have to be in place before `FetchAuthUser` runs, as that call makes the
    // requests.
    ServeProfile(row.profile, row.list);
    auto provider = Make(row.provider);
    ASSERT_TRUE(provider);
    // The raw token answer travels with the token, which lets a mapping combine it with the
    // profile.
    auto user = provider->FetchAuthUser(TokenWith(row.token_answer));
    if (!row.error.empty()) {
      ASSERT_FALSE(user);
      EXPECT_NE(user.error().Message().find(row.error), std::string::npos)
          << user.error().Message();
      // A refused row has no user, so the comparisons below must not run for it.
      continue;
    }
    // A failed ASSERT leaves the test, so the rows after it are not tried, while a failed EXPECT
    // below lets the table go on.
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->Id, row.user.id);
    EXPECT_EQ(user->Name, row.user.name);
    EXPECT_EQ(user->Username, row.user.username);
    EXPECT_EQ(user->Email, row.user.email);
    // Compared apart from the address, because an address that is present may still be unverified.
    EXPECT_EQ(user->EmailVerified, row.user.verified);
    EXPECT_EQ(user->AvatarURL, row.user.avatar);
    // The tokens do not depend on the profile and have to reach the user whichever mapping ran.
    EXPECT_EQ(user->AccessToken, "tok");
    EXPECT_EQ(user->RefreshToken, "refresh");
    // Holds even for rows whose mapped fields are all empty, like Notion's workspace bot: the
    // profile itself is still handed on.
    EXPECT_FALSE(user->RawUser.empty());
  }
}

// Permissions arrive with the token and not with the profile, so they are merged into the raw
// user. The two halves cover a profile without that member and one that already has it.
TEST_F(ProviderMappingTest, TheRawUserKeepsTheProfileAndTheGrantedPermissions) {
  ServeProfile(R"({"user_id":"1784","username":"ada.ig"})", "");
  auto provider = Make("instagram2");
  ASSERT_TRUE(provider);
  auto user = provider->FetchAuthUser(TokenWith(R"({"permissions":"instagram_business_basic"})"));
  ASSERT_TRUE(user) << user.error().Message();
  // The whole object is compared, so any further member added to the raw user would fail here.
  EXPECT_EQ(user->RawUser, boost::json::parse(R"({"user_id":"1784","username":"ada.ig",)"
                                              R"("permissions":"instagram_business_basic"})"));
  // Permissions the profile names itself are kept.
  ServeProfile(R"({"user_id":"1784","permissions":["a"]})", "");
  // The token says "b" and the profile says ["a"]; the profile's value stays, with its type.
  user = provider->FetchAuthUser(TokenWith(R"({"permissions":"b"})"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->RawUser.at("permissions"), boost::json::parse(R"(["a"])"));
}

// Looks at the request and not at the user: these two providers have to send a query in a POST
// body where a plain GET would do for others.
TEST_F(ProviderMappingTest, GraphQLProfilesArePostedQueries) {
  for (const std::string name : {"linear", "monday"}) {
    SCOPED_TRACE(name);
    // Just enough JSON to answer the request. There is no account in it, so the outcome of the
    // fetch is of no interest and is discarded below.
    ServeProfile(R"({"data":{}})", "");
    auto provider = Make(name);
    ASSERT_TRUE(provider);
    (void)provider->FetchAuthUser(TokenWith("{}"));
    const auto received = server_.Received();
    // Checked before the element is read, and it also rules out a second request for the same
    // profile.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].header.Get("Content-Type"), "application/json");
    EXPECT_EQ(received[0].header.Get("Authorization"), "Bearer tok");
    // `at` throws when the body has no query member, so a body of another shape ends the test.
    const auto query = boost::json::parse(received[0].body).as_object().at("query");
    // These are the members under which the sample answers in the table above carry the account:
    // data.viewer for Linear and data.me for monday.com.
    EXPECT_NE(query.as_string().find(name == "linear" ? "viewer" : "me"), std::string::npos);
  }
}

// No provider trusts an answer it cannot read: whatever the shape, nobody gets an identity or
// a verified address out of it, and nothing crashes.
TEST_F(ProviderMappingTest, MalformedProfilesYieldNoIdentity) {
  // The member names are ones the mappings look up, each with a value of the wrong kind. Some are
  // near misses that a loose reading would take for a yes, such as 1 for email_verified or "yes"
  // for verified and active. Others put a scalar or an array where a nested object is expected, so
  // stepping into them blindly would throw.
  const std::string wrong_types =
      R"({"id":{"x":1},"sub":[1],"uuid":5,"account_id":true,"user_id":{},"name":7,)"
      R"("email":5,"mail":[],"default_email":1,"email_verified":1,"verified":"yes",)"
      R"("login":null,"username":false,"avatar_url":1,"picture":3,"links":[],)"
      R"("account_status":1,"active":"yes","data":"x","response":{"id":1},"user":3,)"
      R"("kakao_account":[1],"bot":"x","images":"x","default_avatar_id":2})";
  // Besides the wrong types: an empty object, JSON that is no object, and text that is not JSON at
  // all.
  const std::vector<std::string> documents = {"{}",       "[]",   "\"text\"",
                                              "not json", "null", wrong_types};
  // Valid JSON of the right outer shape for a list of addresses. It mixes elements that are no
  // objects with an object whose members all have the wrong type, so both the walk over the list
  // and the reading of an entry are exercised.
  const std::string junk_list =
      R"([1,"x",{"email":3,"verified":"1","primary":1,"is_primary":"true","state":5}])";
  // The names come from the registry and not from a list kept here, so a newly registered provider
  // is covered without a change to this test.
  for (const std::string& name : ProviderNames()) {
    for (const std::string& document : documents) {
      SCOPED_TRACE(name + " " + document);
      ServeProfile(document, junk_list);
      auto provider = Make(name);
      ASSERT_TRUE(provider);
      auto user = provider->FetchAuthUser(TokenWith("{}"));
      // Failing is a proper outcome for an unreadable answer. The checks below are for mappings
      // that succeed all the same, and these must come back without an id or an address.
      if (!user) continue;
      EXPECT_EQ(user->Id, "");
      EXPECT_EQ(user->Email, "");
      // Tested separately from the empty address, because a flag left on without an address would
      // be wrong as well.
      EXPECT_FALSE(user->EmailVerified);
    }
  }
}

TEST_F(ProviderMappingTest, AFailedProfileRequestFails) {
  for (const std::string& name : ProviderNames()) {
    if (name == "apple") continue;  // its user is in the identity token
    SCOPED_TRACE(name);
    server_.Clear();
    // Served directly, since `ServeProfile` answers with status 200. The address lists stay
    // unserved, so the error has to come from the profile request itself.
    server_.Serve(std::string(kProfilePath), {503, "busy"});
    auto provider = Make(name);
    ASSERT_TRUE(provider);
    auto user = provider->FetchAuthUser(TokenWith("{}"));
    ASSERT_FALSE(user);
    // The full text is compared and is the same for each provider: the address, the status in
    // brackets and then the body on a line of its own, here ending in " (503):" and "busy".
    // Changing the wording for one provider breaks this test.
    EXPECT_EQ(user.error().Message(), "failed to fetch OAuth2 user profile via " +
                                          server_.URL(kProfilePath) + " (503):\nbusy");
  }
}

}  // namespace
}  // namespace kd::auth
