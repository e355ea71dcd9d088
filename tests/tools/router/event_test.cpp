/*
 * Checks what an event reads from its request: the body bound into a JSON object by content type,
 * uploaded files, and the client's address. Bound builds the request, wraps its body in a
 * RereadableBody and connects the event to both, as the binding tests need before they call
 * BindBody. The wrapper is then tested alone, since binding twice and reading the raw body after a
 * JSON bind rest on it. The address tests go from the peer address, through proxy headers that
 * count only for accepted peers, to the address ranges that decide which peers those are.
 */
#include "tools/router/event.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>

#include "tools/http/multipart.h"
#include "tools/router/ip.h"
#include "tools/router/rereadable_body.h"
#include "tools/router/router_test_support.h"
#include "tools/types/json_text.h"

namespace kd::router {
namespace {

using test::NewRequest;
using test::RecordingWriter;
using test::TestEvent;

// An event over a request, as the router hands it to an action.
struct Bound {
  // A length of -2 keeps the content length that NewRequest set, which leaves 0 free to be passed
  // as a real length. An empty content_type sends no Content-Type header at all, not an empty one.
  Bound(std::string content_type, std::string body, int64_t length = -2) {
    request = NewRequest("POST", "/x", std::move(body),
                         content_type.empty()
                             ? std::vector<http::Headers::Field>{}
                             : std::vector<http::Headers::Field>{{"Content-Type", content_type}});
    if (length != -2) request->content_length = length;
    // Has to happen before the event is used: the wrapper keeps what is read from the original
    // body, so that a later read can get it again.
    request->body = std::make_unique<RereadableBody>(std::move(request->body));
    event.Request = request.get();
    event.Response = &writer;
  }
  // request and writer are declared before event, which holds plain pointers to both. Members are
  // destroyed in reverse order, so the event goes first.
  std::unique_ptr<http::Request> request;
  RecordingWriter writer;
  TestEvent event;
};

// Takes a list of pairs, not a map, so that a name can occur twice and keep its order. Names and
// values are written as they are and must not contain quotes or the boundary. The boundary in the
// Content-Type given to Bound has to match this one.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& values,
                      std::string boundary = "XyZ") {
  std::string body;
  for (const auto& [name, value] : values) {
    // The empty line ends the headers of the part. The line break after the value belongs to the
    // next boundary and is not part of the value.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

TEST(BindBodyTest, ByContentType) {
  struct Case {
    std::string name, content_type, body;
    // Left empty in a failing row, it means that the failure counts and its wording is not
    // compared.
    std::string want;  // the bound map as JSON, or the error text
    bool ok = true;
  };
  // A JSON null binds nothing and is no error, while an array is refused. Multipart and
  // url-encoded values go through type inference: "5" becomes a number, "05" stays text, and a
  // repeated name gives an array. In the url-encoded row "x+y" decodes to "x y" and "%21" to "!".
  // The payload row shows "@jsonPayload" replacing the 1 already bound to a.
  const std::vector<Case> cases = {
      {"json", "application/json; charset=utf-8", R"({"a":1,"b":[true]})", R"({"a":1,"b":[true]})"},
      {"json null", "application/json", "null", "{}"},
      {"json not an object", "application/json", "[1]", "invalid JSON body: expected an object",
       false},
      {"malformed json", "application/json", R"({"a":)", "", false},
      {"multipart values inferred", "multipart/form-data; boundary=XyZ",
       Multipart({{"a", "5"}, {"b", "abc"}, {"c", "true"}, {"d", "05"}, {"d", "7"}}),
       R"({"a":5,"b":"abc","c":true,"d":["05",7]})"},
      {"multipart json payload", "multipart/form-data; boundary=XyZ",
       Multipart({{"a", "1"}, {"@jsonPayload", R"({"title":"x","a":"over"})"}}),
       R"({"a":"over","title":"x"})"},
      {"multipart without boundary", "multipart/form-data", Multipart({{"a", "1"}}), "", false},
      {"multipart truncated", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhal", "", false},
      {"url-encoded", "application/x-www-form-urlencoded",
       "a=1.5&b=x+y&b=%21&e=", R"({"a":1.5,"b":["x y","!"],"e":""})"},
      {"url-encoded bad escape", "application/x-www-form-urlencoded", "a=%zz", "", false},
      {"xml is never bound into a map", "application/xml", "<a>1</a>", "Unsupported Content-Type.",
       false},
      {"unknown type", "text/plain", "a=1", "Unsupported Content-Type.", false},
      {"no type", "", "a=1", "Unsupported Content-Type.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b(c.content_type, c.body);
    boost::json::object dst;
    auto r = b.event.BindBody(dst);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (c.ok) {
      EXPECT_EQ(types::WriteJSON(dst), c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// The content type is one that the table above sees refused, so success here shows that a declared
// length of 0 ends the bind before the type matters. The object keeps its member.
TEST(BindBodyTest, EmptyDeclaredLengthBindsNothing) {
  Bound b("text/plain", "ignored", 0);
  boost::json::object dst{{"kept", 1}};
  ASSERT_TRUE(b.event.BindBody(dst));
  EXPECT_EQ(boost::json::serialize(dst), R"({"kept":1})");
}

TEST(BindBodyTest, BindingTwiceGivesTheSameResult) {
  for (auto [type, body] : std::vector<std::pair<std::string, std::string>>{
           {"application/json", R"({"a":"b"})"},
           {"multipart/form-data; boundary=XyZ", Multipart({{"a", "b"}})},
           {"application/x-www-form-urlencoded", "a=b"}}) {
    SCOPED_TRACE(type);
    Bound b(type, body);
    boost::json::object first, second;
    ASSERT_TRUE(b.event.BindBody(first));
    // The first bind has already consumed the body, so this one depends on the content being kept
    // in some form.
    ASSERT_TRUE(b.event.BindBody(second));
    EXPECT_EQ(boost::json::serialize(first), R"({"a":"b"})");
    EXPECT_EQ(first, second);
  }
  // After a JSON bind the handler can still read the raw body.
  Bound b("application/json", R"({"a":"b"})");
  boost::json::object dst;
  ASSERT_TRUE(b.event.BindBody(dst));
  EXPECT_EQ(*http::ReadAll(*b.request->body, 1 << 20), R"({"a":"b"})");
}

// The client's file name is reduced to its last path element and loses the carriage return, giving
// "a.txt". The size of 5 is that of "hello" without the line break before the next boundary. A
// field without files is an ErrMissingFile failure, not an empty list.
TEST(BindBodyTest, UploadedFiles) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"../../etc/a\r.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n--XyZ--\r\n";
  Bound b("multipart/form-data; boundary=XyZ", body);
  auto files = b.event.FindUploadedFiles("doc");
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0]->filename, "a.txt");
  EXPECT_EQ((*files)[0]->size, 5);
  auto missing = b.event.FindUploadedFiles("other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrMissingFile()));
  boost::json::object dst;
  ASSERT_TRUE(b.event.BindBody(dst));  // the parsed form is reused
  // The file part "doc" leaves no member in the object; just the plain value is bound.
  EXPECT_EQ(boost::json::serialize(dst), R"({"title":"T"})");
}

// Covers the ways a body starts over: an explicit Reread, and reaching the end, after which the
// next read begins anew without a call.
TEST(RereadableBodyTest, ReadsAgainFromTheStart) {
  RereadableBody body(std::make_unique<http::StringBody>("0123456789"));
  char buffer[4];
  ASSERT_EQ(*body.Read(buffer, 4), 4u);
  body.Reread();  // after a partial read only what was read comes again
  EXPECT_EQ(*http::ReadAll(body, 100), "0123");
  EXPECT_EQ(*http::ReadAll(body, 100), "0123");  // the end rewinds by itself

  // The 10 bytes exceed the limit of 8. The first read still delivers them in full, since the
  // limit applies to what is kept and not to what is read.
  RereadableBody large(std::make_unique<http::StringBody>("0123456789"), /*max_kept=*/8);
  EXPECT_EQ(*http::ReadAll(large, 100), "0123456789");
  large.Reread();
  EXPECT_EQ(*http::ReadAll(large, 100), "");  // too large to be kept: read once only

  RereadableBody whole(std::make_unique<http::StringBody>("abc"));
  whole.Reread();  // nothing read yet: nothing happens
  EXPECT_EQ(*http::ReadAll(whole, 100), "abc");
  EXPECT_EQ(*http::ReadAll(whole, 100), "abc");
}

TEST(IPTest, RemoteIP) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"127.0.0.1:8090", "127.0.0.1"},
      {"[::1]:8090", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"[2001:db8::ff00:42:8329]:1", "2001:0db8:0000:0000:0000:ff00:0042:8329"},
      {"[::ffff:10.1.2.3]:1", "10.1.2.3"},
      {"", "invalid IP"},
      {"example.com:80", "invalid IP"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteIP(c.remote), c.want) << c.remote;
}

TEST(IPTest, RealIP) {
  // Uses Add so that a header given twice stays twice, which the "last occurrence" row needs.
  auto headers = [](std::vector<http::Headers::Field> fields) {
    http::Headers h;
    for (auto& f : fields) h.Add(f.name, f.value);
    return h;
  };
  TrustedProxyConfig none;
  // The three values are the trusted header names in order of preference, whether the leftmost
  // entry is taken instead of the rightmost, and the accepted proxy ranges. With no ranges given,
  // the rows accept loopback and private peers and refuse the public 203.0.113.7. Giving ranges
  // replaces that default, so only_10 no longer accepts 127.0.0.1.
  TrustedProxyConfig xff{{"X-Forwarded-For"}, false, {}};
  TrustedProxyConfig leftmost{{"X-Forwarded-For"}, true, {}};
  TrustedProxyConfig two{{"X-Real-IP", "X-Forwarded-For"}, false, {}};
  TrustedProxyConfig only_10{{"X-Forwarded-For"}, false, {*IPRange::Parse("10.0.0.0/8")}};
  struct Case {
    std::string name;
    TrustedProxyConfig config;
    std::string remote;
    http::Headers headers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no trusted headers", none, "127.0.0.1:1", headers({{"X-Forwarded-For", "1.1.1.1"}}),
       "127.0.0.1"},
      {"rightmost", xff, "127.0.0.1:1", headers({{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}),
       "2.2.2.2"},
      {"leftmost", leftmost, "127.0.0.1:1", headers({{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}),
       "1.1.1.1"},
      {"last occurrence of the header", xff, "127.0.0.1:1",
       headers({{"X-Forwarded-For", "3.3.3.3"}, {"X-Forwarded-For", "4.4.4.4, junk"}}), "4.4.4.4"},
      {"no valid entry", xff, "192.168.1.9:1", headers({{"X-Forwarded-For", "junk, , x"}}),
       "192.168.1.9"},
      {"header missing", xff, "10.0.0.1:1", headers({}), "10.0.0.1"},
      {"headers in order", two, "[::1]:1",
       headers({{"X-Forwarded-For", "5.5.5.5"}, {"X-Real-IP", "6.6.6.6"}}), "6.6.6.6"},
      {"ipv6 entry", xff, "[::1]:1", headers({{"X-Forwarded-For", " 2001:db8::1 "}}),
       "2001:0db8:0000:0000:0000:0000:0000:0001"},
      // A client that reaches the port from outside cannot choose its own address.
      {"untrusted peer", xff, "203.0.113.7:1", headers({{"X-Forwarded-For", "1.1.1.1"}}),
       "203.0.113.7"},
      {"configured proxies only", only_10, "127.0.0.1:1", headers({{"X-Forwarded-For", "1.1.1.1"}}),
       "127.0.0.1"},
      {"configured proxy", only_10, "10.9.8.7:1", headers({{"X-Forwarded-For", "1.1.1.1"}}),
       "1.1.1.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RealIP(c.headers, c.remote, c.config), c.want) << c.name;
  }
}

TEST(IPTest, Ranges) {
  struct Case {
    std::string range, address;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"fc00::/7", "fdff::1", true},
      {"fc00::/7", "fe00::1", false},
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"::/0", "1.2.3.4", false},
  };
  for (const auto& c : cases) {
    auto range = IPRange::Parse(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->Contains(*IPAddress::Parse(c.address)), c.contains)
        << c.range << " " << c.address;
  }
  // Prefix lengths must lie within the address size, 32 bits for IPv4 and 128 for IPv6, and an
  // address must be complete: "10.0.0/8" has three numbers.
  for (const char* bad :
       {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0/8", "x/8", "1.2.3.4/-1"}) {
    EXPECT_FALSE(IPRange::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace kd::router
