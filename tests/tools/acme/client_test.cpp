// The client against a small scripted server (a real http::Server on 127.0.0.1): what goes on the
// wire, nonces, problem documents, polling and the limits.
#include "tools/acme/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "tools/http/serve_content.h"
#include "tools/http/server.h"
#include "tools/security/base64.h"

namespace kd::acme {
namespace {

namespace json = boost::json;
using security::Base64Decode;
using security::Base64Encoding;

struct Received {
  json::object header;  // the decoded protected header
  std::string payload;
};

// Decodes and checks a JWS the client sent: the signature must verify with the embedded jwk, or
// with account_key when the header names a kid.
Received Open(const std::string& body, const PKey& account_key) {
  json::object message = json::parse(body).as_object();
  std::string protected_b64(message.at("protected").as_string());
  std::string payload_b64(message.at("payload").as_string());
  Received received;
  // JWS parts are base64url without padding, hence the raw URL alphabet for header, payload and
  // signature alike.
  received.header = json::parse(*Base64Decode(protected_b64, Base64Encoding::kRawURL)).as_object();
  received.payload = *Base64Decode(payload_b64, Base64Encoding::kRawURL);
  PKey verifier = account_key;
  if (received.header.contains("jwk")) {
    verifier = *P256KeyFromJWK(received.header.at("jwk").as_object());
  }
  auto signature = Base64Decode(message.at("signature").as_string(), Base64Encoding::kRawURL);
  // The signature covers the encoded header and payload joined by a dot, not the decoded JSON, so
  // the strings are checked exactly as they arrived.
  EXPECT_TRUE(signature && VerifyES256(verifier, protected_b64 + "." + payload_b64, *signature));
  return received;
}

// A scripted CA: the test sets what each path answers.
class ScriptedCA : public ::testing::Test {
 protected:
  using Route = std::function<void(http::ResponseWriter&, const std::string& body)>;

  // Starts the server on a port the kernel picks and installs the two routes that the tests share:
  // the directory and the nonce source. The base URL is known only after Listen, and the directory
  // is built from it on each request.
  void SetUp() override {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      std::string body = *http::ReadAll(*r.body, 1 << 20);
      // The route is copied out and the lock dropped before it runs. A handler may take seconds,
      // and On and Hits need the same mutex from the test's thread meanwhile.
      Route route;
      {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so requests that end in a 404 show up in Hits too.
        ++hits_[r.method + " " + r.path];
        if (auto it = routes_.find(r.method + " " + r.path); it != routes_.end()) {
          route = it->second;
        }
      }
      if (!route) {
        w.WriteHeader(404);
        return;
      }
      route(w, body);
    });
    auto address = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(address);
    base_ = "http://" + *address;
    server_->Start();
    On("GET /dir",
       [this](http::ResponseWriter& w, const std::string&) { (void)w.Write(Directory()); });
    On("HEAD /nonce", [](http::ResponseWriter& w, const std::string&) {
      w.Header().Set("Replay-Nonce", "fresh-nonce");
      w.WriteHeader(200);
    });
  }
  // Stops the server while the mutex and maps its handler uses still exist. They are declared
  // after it, so they are destroyed before it.
  void TearDown() override { server_->Shutdown(std::chrono::milliseconds(0)); }

  std::string Directory() const {
    return json::serialize(json::object{{"newNonce", base_ + "/nonce"},
                                        {"newAccount", base_ + "/account"},
                                        {"newOrder", base_ + "/order"},
                                        {"meta", {{"termsOfService", base_ + "/tos"}}}});
  }
  // Replaces an earlier answer for the same "METHOD /path" key, which lets a test change a route
  // while the server is running.
  void On(const std::string& route, Route answer) {
    std::lock_guard lock(mutex_);
    routes_[route] = std::move(answer);
  }
  int Hits(const std::string& route) {
    std::lock_guard lock(mutex_);
    return hits_[route];
  }
  // Each client starts without an account but shares key_, so Open can check the signatures of all
  // of them with one key.
  std::unique_ptr<Client> NewClient(ClientOptions options = {}) {
    options.directory_url = base_ + "/dir";
    return std::make_unique<Client>(std::move(options), key_);
  }
  // An account at "/account/1", the nonce of the next request "after-account".
  void AcceptAccounts() {
    // The Location header is the account URL, which the client sends as kid in its later requests.
    On("POST /account", [this](http::ResponseWriter& w, const std::string&) {
      w.Header().Set("Location", base_ + "/account/1");
      w.Header().Set("Replay-Nonce", "after-account");
      w.WriteHeader(201);
      (void)w.Write(R"({"status":"valid"})");
    });
  }
  static void Problem(http::ResponseWriter& w, int status, std::string_view type,
                      std::string_view nonce) {
    w.Header().Set("Content-Type", "application/problem+json");
    // An empty nonce leaves the header out, so the client gets no nonce from that answer.
    if (!nonce.empty()) w.Header().Set("Replay-Nonce", nonce);
    w.WriteHeader(status);
    (void)w.Write(json::serialize(json::object{{"type", type}, {"detail", "told you so"}}));
  }

  PKey key_ = *GenerateP256Key();
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

// Follows the nonces through three signed requests. The first uses the one fetched with HEAD, the
// retry uses the one that came with the badNonce error, and the order uses the one from the
// successful registration.
TEST_F(ScriptedCA, RegistersWithJWKRetryingOnceOnBadNonceThenSignsWithKid) {
  std::vector<Received> accounts;
  On("POST /account", [&](http::ResponseWriter& w, const std::string& body) {
    accounts.push_back(Open(body, key_));
    // Only the first attempt is refused. The retry falls through to the 201 below.
    if (accounts.size() == 1) {
      Problem(w, 400, "urn:ietf:params:acme:error:badNonce", "retry-nonce");
      return;
    }
    w.Header().Set("Location", base_ + "/account/1");
    w.Header().Set("Replay-Nonce", "after-account");
    w.WriteHeader(201);
  });
  std::vector<Received> orders;
  On("POST /order", [&](http::ResponseWriter& w, const std::string& body) {
    orders.push_back(Open(body, key_));
    w.Header().Set("Location", base_ + "/order/9");
    w.WriteHeader(201);
    (void)w.Write(json::serialize(json::object{
        {"status", "pending"},
        {"identifiers", json::array{json::object{{"type", "dns"}, {"value", "a.example.com"}}}},
        {"authorizations", json::array{base_ + "/authz/1"}},
        {"finalize", base_ + "/order/9/finalize"}}));
  });

  auto client = NewClient();
  auto account = client->Register({"mailto:admin@example.com"}, true);
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(*account, base_ + "/account/1");
  // Two requests arrived for one Register call, so the retry happened inside the client.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].header.at("nonce").as_string(), "fresh-nonce");
  EXPECT_EQ(accounts[1].header.at("nonce").as_string(), "retry-nonce");
  // The retry must be signed afresh with the new nonce but otherwise say the same, still with the
  // jwk since no account URL is known yet.
  for (const Received& sent : accounts) {
    EXPECT_EQ(sent.header.at("url").as_string(), base_ + "/account");
    EXPECT_EQ(sent.header.at("jwk").as_object(), *PublicJWK(key_));
    EXPECT_FALSE(sent.header.contains("kid"));
    // Compares parsed values, so the order of the members in the payload does not matter.
    EXPECT_EQ(
        json::parse(sent.payload),
        json::parse(R"({"termsOfServiceAgreed":true,"contact":["mailto:admin@example.com"]})"));
  }

  auto order = client->NewOrder({"a.example.com"});
  ASSERT_TRUE(order) << order.error().Message();
  EXPECT_EQ(order->url, base_ + "/order/9");
  EXPECT_EQ(order->identifiers, std::vector<std::string>{"a.example.com"});
  EXPECT_EQ(order->authorizations, std::vector<std::string>{base_ + "/authz/1"});
  ASSERT_EQ(orders.size(), 1u);
  // From here on the key is named by the account URL taken from the Location header, and the jwk
  // is gone.
  EXPECT_EQ(orders[0].header.at("kid").as_string(), base_ + "/account/1");
  EXPECT_FALSE(orders[0].header.contains("jwk"));
  EXPECT_EQ(orders[0].header.at("nonce").as_string(), "after-account");  // kept, not fetched
  // One fetch serves all three requests, because each answer before the last brought the nonce for
  // the next.
  EXPECT_EQ(Hits("HEAD /nonce"), 1);
  EXPECT_EQ(json::parse(orders[0].payload),
            json::parse(R"({"identifiers":[{"type":"dns","value":"a.example.com"}]})"));
}

TEST_F(ScriptedCA, ProblemsBecomeErrorsWithTypeAndDetail) {
  // attempts is the number of POSTs that one Register call may cause: 2 for badNonce, which is
  // retried once, and 1 for the other errors.
  struct Case {
    std::string label;
    Route answer;
    std::string type;
    int status;
    int attempts;
  };
  std::vector<Case> cases{{"problem document",
                           [](http::ResponseWriter& w, const std::string&) {
                             Problem(w, 403, "urn:ietf:params:acme:error:unauthorized", "");
                           },
                           "urn:ietf:params:acme:error:unauthorized", 403, 1},
                          {"badNonce twice",
                           [](http::ResponseWriter& w, const std::string&) {
                             // This route refuses each attempt, so the second refusal has to come
                             // back as the error instead of starting a third try.
                             Problem(w, 400, "urn:ietf:params:acme:error:badNonce", "n");
                           },
                           "urn:ietf:params:acme:error:badNonce", 400, 2},
                          {"no problem document",
                           [](http::ResponseWriter& w, const std::string&) {
                             // Without a problem document the type stays empty, and the body text
                             // is expected as the detail.
                             w.WriteHeader(500);
                             (void)w.Write("told you so");
                           },
                           "", 500, 1}};
  for (const Case& c : cases) {
    On("POST /account", c.answer);
    // The hit counts add up over the cases, so each one is measured as a difference.
    int before = Hits("POST /account");
    auto account = NewClient()->Register({}, true);
    ASSERT_FALSE(account) << c.label;
    const acme::Problem* problem = ProblemOf(account.error());
    ASSERT_NE(problem, nullptr) << c.label;
    EXPECT_EQ(problem->type, c.type) << c.label;
    EXPECT_NE(problem->detail.find("told you so"), std::string::npos) << c.label;
    EXPECT_EQ(problem->status, c.status) << c.label;
    EXPECT_NE(account.error().Message().find("told you so"), std::string::npos) << c.label;
    EXPECT_EQ(Hits("POST /account") - before, c.attempts) << c.label;
  }
}

TEST_F(ScriptedCA, PollsUntilDoneFollowingTheServersStatus) {
  AcceptAccounts();
  // Atomic because the handler runs on a server thread while the test resets and reads it.
  std::atomic<int> polls = 0;
  std::vector<std::string> script;
  std::string retry_after = "0";
  On("POST /order/1", [&](http::ResponseWriter& w, const std::string&) {
    int n = polls++;
    // The last entry repeats once the script runs out: with three entries, a sixth poll (n = 5)
    // still reads index 2. A client that polls too often therefore shows up in the count, not as
    // an out-of-range read.
    std::string status = script[std::min<size_t>(n, script.size() - 1)];
    // A value of "0" asks for no wait, which keeps the first group of cases fast.
    w.Header().Set("Retry-After", retry_after);
    json::object order{{"status", status}, {"finalize", base_ + "/fin"}};
    if (status == "invalid") {
      order["error"] = {{"type", "urn:ietf:params:acme:error:rejectedIdentifier"},
                        {"detail", "not that one"}};
    }
    (void)w.Write(json::serialize(order));
  });
  struct Case {
    std::vector<std::string> script;
    std::string result;  // final status, or the error text looked for
    int polls;
  };
  // "ready" ends the wait just as "valid" does, while "pending" and "processing" keep it going.
  // "invalid" ends it with an error built from the order's own problem.
  for (const Case& c :
       {Case{{"pending", "processing", "valid"}, "valid", 3}, Case{{"ready"}, "ready", 1},
        Case{{"pending", "invalid"}, "rejectedIdentifier: not that one", 2}}) {
    script = c.script;
    polls = 0;
    ClientOptions quick;
    quick.poll_interval = std::chrono::milliseconds(1);
    auto client = NewClient(quick);
    // WaitOrder sends signed requests, so each new client has to register before it can poll.
    ASSERT_TRUE(client->Register({}, true));
    auto order = client->WaitOrder(base_ + "/order/1",
                                   std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // The exact count shows that polling stops at the first final status: pending, processing,
    // valid takes 3 requests.
    EXPECT_EQ(polls, c.polls);
    if (order) {
      EXPECT_EQ(order->status, c.result);
      EXPECT_EQ(order->finalize, base_ + "/fin");
    } else {
      EXPECT_NE(order.error().Message().find(c.result), std::string::npos)
          << order.error().Message();
    }
  }
  // A Retry-After, in seconds or as a date, is cut to max_poll_interval: waiting the hour asked
  // for would run into the deadline with the order still pending.
  script = {"pending", "pending", "valid"};
  // Covers both forms of Retry-After and a value that is neither, which must not break the
  // polling.
  for (const std::string& value :
       {std::string("3600"),
        http::FormatHTTPDate(std::chrono::system_clock::now() + std::chrono::hours(1)),
        std::string("garbage")}) {
    retry_after = value;
    polls = 0;
    ClientOptions capped;
    capped.poll_interval = std::chrono::milliseconds(1);
    // With the cap at 1 ms the three polls fit easily into the 5 s deadline below.
    capped.max_poll_interval = std::chrono::milliseconds(1);
    auto client = NewClient(capped);
    ASSERT_TRUE(client->Register({}, true));
    auto order = client->WaitOrder(base_ + "/order/1",
                                   std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(order) << value << ": " << order.error().Message();
    EXPECT_EQ(order->status, "valid");
  }
  retry_after = "0";

  // Past the deadline a pending order is given up after one look.
  script = {"pending"};
  polls = 0;
  auto client = NewClient();
  ASSERT_TRUE(client->Register({}, true));
  auto order = client->WaitOrder(base_ + "/order/1", std::chrono::steady_clock::now());
  ASSERT_FALSE(order);
  EXPECT_NE(order.error().Message().find("timed out"), std::string::npos);
  EXPECT_EQ(polls, 1);
}

TEST_F(ScriptedCA, ReadsAnswersWhateverTheirChunkingUpToTheSizeLimit) {
  // The directory one byte per chunk reads as the whole.
  On("GET /dir", [this](http::ResponseWriter& w, const std::string&) {
    // Each byte is flushed on its own, so the client has to join many small reads before it can
    // parse the JSON.
    for (char c : Directory()) {
      (void)w.Write(std::string_view(&c, 1));
      (void)w.Flush();
    }
  });
  auto directory = NewClient()->Discover();
  ASSERT_TRUE(directory) << directory.error().Message();
  EXPECT_EQ(directory->new_order, base_ + "/order");
  EXPECT_EQ(directory->terms_of_service, base_ + "/tos");

  // The limit is inclusive: a body of exactly max_response_bytes is accepted, and one byte less
  // room makes the same body fail.
  size_t size = Directory().size();
  for (size_t limit : {size, size - 1}) {
    ClientOptions options;
    options.max_response_bytes = limit;
    auto result = NewClient(options)->Discover();
    EXPECT_EQ(result.has_value(), limit == size) << limit;
    if (!result) {
      EXPECT_NE(result.error().Message().find("response too large"), std::string::npos)
          << result.error().Message();
    }
  }
}

TEST_F(ScriptedCA, BadDirectoriesAndSilentServersFail) {
  // Valid JSON, but without newAccount and newOrder. The second directory is an array where an
  // object is needed.
  On("GET /dir",
     [](http::ResponseWriter& w, const std::string&) { (void)w.Write(R"({"newNonce":"x"})"); });
  EXPECT_FALSE(NewClient()->Discover());
  On("GET /dir", [](http::ResponseWriter& w, const std::string&) { (void)w.Write("[1]"); });
  EXPECT_FALSE(NewClient()->Discover());

  std::atomic<bool> release = false;
  On("GET /dir", [&](http::ResponseWriter& w, const std::string&) {
    // Holds the answer back for up to 5 s (500 × 10 ms), far beyond the client's 100 ms, but gives
    // up early once the test sets release.
    for (int i = 0; i < 500 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)w.Write("{}");
  });
  ClientOptions impatient;
  impatient.request_timeout = std::chrono::milliseconds(100);
  auto slow = NewClient(impatient);
  auto directory = slow->Discover();
  // Set before the assertions, because a failing ASSERT returns at once and would leave the
  // handler sleeping out its full time.
  release = true;
  ASSERT_FALSE(directory);
  // The message has to name the step that failed, not just report a time-out.
  EXPECT_NE(directory.error().Message().find("fetching the directory"), std::string::npos);

  // Signed requests need an account first.
  EXPECT_FALSE(NewClient()->NewOrder({"a.example.com"}));
}

}  // namespace
}  // namespace kd::acme
