/*
 * Drives the HTTP/1.1 server over loopback with requests spelled out as raw text, and checks the
 * parsed answers, their framing and whether the connection stays open. The fixture builds a router
 * of small routes, turns it into the handler of a Server and starts that on a free port. For
 * /taken the handler leaves its stream in the fixture, where the test picks it up and goes on
 * pushing; the way the stream ended comes back through a callback. Where several requests share a
 * connection, each answer must be read in full before the next one can be judged. The timeouts for
 * slow transfers are tested on a separate server with much shorter limits.
 */
#include "tools/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/raw_client.h"
#include "support/test_support.h"
#include "tools/http/event_stream.h"
#include "tools/router/router.h"
#include "tools/router/router_test_support.h"

namespace kd::http {
namespace {

using test::RawClient;

using router::test::TestEvent;

// Handlers run on server threads while the test body runs on its own, so what passes between them
// goes through stream_mu_ or ended_.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router::Router<TestEvent> router(router::test::TestFactory());
    router.GET("/hello", [](TestEvent& e) { return e.JSON(200, {{"hello", "world"}}); });
    router.POST("/echo", [](TestEvent& e) -> Result<> {
      auto body = ReadAll(*e.Request->body, 64 << 20);
      // A failed read is returned as the route's error, which is how a broken body can still turn
      // into a 400.
      if (!body) return Fail(body.error());
      return e.String(200, *body);
    });
    // Leaves the body untouched, so that the server has to get past it before the next request.
    router.POST("/ignore", [](TestEvent& e) { return e.String(200, "ignored"); });
    router.POST("/form", [](TestEvent& e) -> Result<> {
      boost::json::object data;
      // The read error is passed along with the message, yet the answers the tests expect show the
      // message alone and an empty data object.
      if (auto r = e.BindBody(data); !r)
        return Fail(e.BadRequestError("Failed to read the form.", r.error()));
      return e.JSON(200, data);
    });
    router.GET("/stream", [](TestEvent& e) -> Result<> {
      e.Response->Header().Set("Content-Type", "text/event-stream");
      // Flushing after each event sends it before the total length is known, which is why the
      // answer has to be chunked.
      for (int i = 0; i < 3; ++i) {
        if (auto r = e.Response->Write("data: " + std::to_string(i) + "\n\n"); !r) return r;
        if (auto r = e.Flush(); !r) return r;
      }
      return {};
    });
    router.GET("/big", [](TestEvent& e) { return e.String(200, std::string(300000, 'b')); });
    router.GET("/taken", [this](TestEvent& e) -> Result<> {
      e.Response->Header().Set("Content-Type", "text/event-stream");
      e.Response->WriteHeader(200);
      auto stream = TakeOverStream(*e.Response);
      if (!stream) return Fail("no stream");
      // Set before the stream is published, so a test cannot end the stream before the callback is
      // in place.
      stream->OnEnd([this](EventStream::EndReason reason) {
        // The reason is written first and the atomic flag second: whoever sees ended_ as true may
        // then read the reason without a lock.
        end_reason_ = reason;
        ended_.store(true);
      });
      if (e.Request->QueryValue("idle") == "1") {
        stream->SetIdleTimeout(std::chrono::milliseconds(100));
      }
      // Pushed before the stream is handed over, so "first" precedes whatever the test pushes from
      // its own thread.
      stream->Push("first\n");
      std::lock_guard lock(stream_mu_);
      stream_ = stream;
      return {};
    });
    router.GET("/inject", [](TestEvent& e) {
      // The query value arrives percent-decoded, so it can bring real CR and LF characters into
      // the header.
      e.Response->Header().Set("X-Name", e.Request->QueryValue("name"));
      return e.NoContent(204);
    });
    router.GET("/throws", [](TestEvent&) -> Result<> { throw std::runtime_error("boom"); });
    auto handler = router.BuildMux();
    ASSERT_TRUE(handler);
    ServerOptions options;
    options.threads = 4;
    // The 32 KiB header of the bad input test exceeds this and gets a 431.
    options.max_header_bytes = 16 << 10;
    // Bounds the wait for a body that never comes; the tests that stall on purpose take about this
    // long.
    options.read_timeout = std::chrono::seconds(3);
    server_ = std::make_unique<Server>(*handler, options);
    auto address = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(address) << address.error().Message();
    address_ = *address;
    server_->Start();
  }
  // Also runs after the test that has shut the server down itself, so Shutdown gets called twice
  // there.
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(2));
  }

  // The stream of the last request to /taken, once its handler took it over.
  std::shared_ptr<EventStream> Stream() {
    // Null if the wait runs out, so callers assert on it. A test that asks for /taken again must
    // reset stream_ first, or it gets the previous stream back.
    std::shared_ptr<EventStream> stream;
    test::WaitFor([&] {
      std::lock_guard lock(stream_mu_);
      stream = stream_;
      return stream != nullptr;
    });
    return stream;
  }

  std::unique_ptr<Server> server_;
  std::string address_;
  std::mutex stream_mu_;
  std::shared_ptr<EventStream> stream_;  // guarded by stream_mu_
  std::atomic<bool> ended_{false};
  EventStream::EndReason end_reason_{};  // written before ended_
};

// One connection carries all these requests, so an answer framed wrongly would also upset the ones
// after it.
TEST_F(ServerTest, KeepAliveHeadChunkedAndPipelined) {
  RawClient client(address_);
  ASSERT_TRUE(client.connected());

  client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = client.Read();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"hello\":\"world\"}\n");
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  // The JSON text has 17 characters, and the newline after it makes 18.
  EXPECT_EQ(first.Header("Content-Length"), "18");
  EXPECT_FALSE(first.Header("Date").empty());

  client.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client has to know that this answers a HEAD: the head announces 18 bytes, but none follow,
  // and waiting for them would swallow the next answer.
  auto head = client.Read(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "18");

  // Chunk sizes are hexadecimal: 5 bytes, then 7, then the 0 that ends the body, 12 bytes in all.
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
  auto chunked = client.Read();
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "hello, world");

  // Two requests in one write; the answers come back in order on the same connection.
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = client.Read();
  auto b = client.Read();
  EXPECT_EQ(a.body, "one");
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.body,
            "{\"data\":{},\"message\":\"The requested resource wasn't found.\",\"status\":404}\n");

  // A body the handler leaves unread is skipped, and the connection goes on.
  client.Send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n12345"
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // Were the five bytes not skipped, the next request line would start with "12345GET" and fail.
  EXPECT_EQ(client.Read().body, "ignored");
  EXPECT_EQ(client.Read().status, 200);

  client.Send("HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head_missing = client.Read(true);
  EXPECT_EQ(head_missing.status, 404);
  client.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.Read().status, 200);
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ServerTest, StreamsFlushedAndLargeAnswers) {
  RawClient client(address_);
  // Both requests are sent together, so the answer to /big has to wait for the last chunk of the
  // stream.
  client.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto stream = client.Read();
  EXPECT_EQ(stream.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(stream.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  auto big = client.Read();
  EXPECT_EQ(big.body.size(), 300000u);

  // An HTTP/1.0 client needs no Host and by default expects the connection to close after one
  // answer.
  RawClient old(address_);
  old.Send("GET /hello HTTP/1.0\r\n\r\n");
  auto r = old.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.head.substr(0, 8), "HTTP/1.0");
  EXPECT_TRUE(old.ClosedByServer());
}

// Goes through four ways a stream can end, each with its own EndReason. The blocks share the
// fixture, so the later ones clear ended_ and stream_ before they send a request.
TEST_F(ServerTest, TakenOverStreamsGoOnAfterTheHandlerUntilTheyEnd) {
  {
    // Pushed from another thread after the handler returned, then closed.
    RawClient client(address_);
    client.Send("GET /taken HTTP/1.1\r\nHost: x\r\n\r\n");
    auto stream = Stream();
    ASSERT_TRUE(stream);
    // What was pushed before Close still arrives; a push after it returns false.
    std::thread pusher([&] {
      EXPECT_TRUE(stream->Push("second\n"));
      EXPECT_TRUE(stream->Push("third\n"));
      stream->Close();
      EXPECT_FALSE(stream->Push("too late\n"));
    });
    auto answer = client.Read();
    pusher.join();
    EXPECT_EQ(answer.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(answer.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(answer.body, "first\nsecond\nthird\n");
    // The client never asked for a close: a connection whose stream was taken over is not reused.
    EXPECT_TRUE(client.ClosedByServer());
    // The callback may run after the client has already seen the end, so the reason is read only
    // once the flag is set.
    EXPECT_TRUE(test::WaitFor([&] { return ended_.load(); }));
    EXPECT_EQ(end_reason_, EventStream::EndReason::kClosed);
  }
  {
    // The client goes away: the stream ends at once, and pushes fail.
    ended_ = false;
    stream_.reset();
    auto client = std::make_unique<RawClient>(address_);
    client->Send("GET /taken HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waiting for the stream here makes sure that the handler has taken it over before the client
    // disappears.
    auto stream = Stream();
    ASSERT_TRUE(stream);
    client.reset();
    EXPECT_TRUE(test::WaitFor([&] { return ended_.load(); }));
    EXPECT_TRUE(stream->Ended());
    EXPECT_EQ(end_reason_, EventStream::EndReason::kClientGone);
    EXPECT_FALSE(stream->Push("nobody\n"));
  }
  {
    // Idle: nothing pushed for the timeout.
    ended_ = false;
    stream_.reset();
    RawClient client(address_);
    client.Send("GET /taken?idle=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nobody closes this stream, so Read can finish only because the idle timeout of 100 ms ends
    // the body after "first".
    auto answer = client.Read();
    EXPECT_EQ(answer.body, "first\n");
    EXPECT_TRUE(test::WaitFor([&] { return ended_.load(); }));
    EXPECT_EQ(end_reason_, EventStream::EndReason::kIdle);
  }
  {
    // A client that reads nothing: the queue stops at its limit and the stream ends.
    ended_ = false;
    stream_.reset();
    RawClient client(address_);
    client.Send("GET /taken HTTP/1.1\r\nHost: x\r\n\r\n");
    auto stream = Stream();
    ASSERT_TRUE(stream);
    // With a client that never reads, the socket buffers fill first and the stream's own queue
    // after them.
    const std::string mebibyte(1 << 20, 'm');
    // The bound of 100 pushes, or 100 MiB, keeps the loop finite should the queue have no limit.
    int pushed = 0;
    while (pushed < 100 && stream->Push(mebibyte)) ++pushed;
    EXPECT_LT(pushed, 100);
    EXPECT_TRUE(test::WaitFor([&] { return ended_.load(); }));
    EXPECT_EQ(end_reason_, EventStream::EndReason::kOverflow);
  }
}

TEST_F(ServerTest, HeaderValuesNeverStartANewLine) {
  RawClient client(address_);
  client.Send("GET /inject?name=a%0D%0ASet-Cookie:%20evil=1%0Ab HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = client.Read();
  EXPECT_EQ(r.status, 204);
  // Each CR or LF becomes one space: the CR LF pair leaves two before "Set-Cookie", the single LF
  // leaves one before "b".
  EXPECT_EQ(r.Header("X-Name"), "a  Set-Cookie: evil=1 b");
  EXPECT_EQ(r.Header("Set-Cookie"), "");
}

TEST_F(ServerTest, ExpectContinue) {
  RawClient client(address_);
  client.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The client holds its body back until this interim answer arrives; without it both sides would
  // wait for each other.
  auto interim = client.Read();
  EXPECT_EQ(interim.status, 100);
  client.Send("data");
  EXPECT_EQ(client.Read().body, "data");
}

// Each block opens its own connection, since the server gives up on one whose input it cannot
// follow.
TEST_F(ServerTest, BadInputIsAnsweredOrClosedNeverCrashes) {
  {
    RawClient client(address_);
    client.Send("THIS IS NOT HTTP\r\n\r\n");
    EXPECT_EQ(client.Read().status, 400);
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    RawClient client(address_);
    client.Send("GET /hello HTTP/1.1\r\nX-Big: " + std::string(32 << 10, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.Read().status, 431);
  }
  {
    // The body stops half-way: the handler's read fails, no answer can be framed after it.
    RawClient client(address_);
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly ten..");
    // Closes only the sending side, so an answer can still be read: the server sees the end after
    // 10 of the 100 bytes.
    client.CloseWrite();
    auto r = client.Read();
    // Either a 400 or a bare close will do; what is required is that the connection ends.
    if (r.ok) {
      EXPECT_EQ(r.status, 400);
    }
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    // A body that never comes: the read deadline ends the wait.
    RawClient client(address_);
    // Unlike the case before, the client keeps its side open, so nothing but the read timeout can
    // end the wait.
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nslow");
    auto r = client.Read();
    if (r.ok) {
      EXPECT_EQ(r.status, 400);
    }
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    RawClient client(address_);
    // "zz" is not a hexadecimal chunk size, so the end of the body cannot be found.
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    auto r = client.Read();
    if (r.ok) {
      EXPECT_EQ(r.status, 400);
    }
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    RawClient client(address_);
    client.Send("GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.Read().status, 500);
    EXPECT_TRUE(client.ClosedByServer());
  }
  // A fresh connection shows that the server survived all of the above.
  RawClient after(address_);
  after.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(after.Read().status, 200);
}

// Builds a complete form with fields f0, f1 and so on, each holding "v". A nonzero header_bytes
// adds a padding line of that size to the header of each part, which is how one part gets a header
// of over 1 MiB.
std::string MultipartBody(const std::string& boundary, int parts, size_t header_bytes = 0) {
  std::string body;
  for (int i = 0; i < parts; ++i) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
            "\"\r\n";
    if (header_bytes) body += "X-Pad: " + std::string(header_bytes, 'p') + "\r\n";
    body += "\r\nv\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

TEST_F(ServerTest, BadMultipartBodiesGetTheJSONErrorFormAndLeaveNoFiles) {
  // Counts by file name prefix in the shared temporary directory, so only the difference between
  // two counts means anything.
  auto temp_files = [] {
    int count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().starts_with("multipart-")) ++count;
    }
    return count;
  };
  const int before = temp_files();
  struct Case {
    std::string name, content_type, body;
  };
  // The truncated part has a file name but no closing boundary: an upload that breaks off midway
  // is where a temporary file could be left behind.
  const std::vector<Case> cases = {
      {"missing boundary", "multipart/form-data", MultipartBody("b", 1)},
      {"truncated part", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n" +
           std::string(100000, 'x')},
      {"part header of 1 MiB", "multipart/form-data; boundary=b", MultipartBody("b", 1, 1 << 20)},
      {"ten thousand parts", "multipart/form-data; boundary=b", MultipartBody("b", 10000)},
      {"malformed json", "application/json", "{\"a\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(address_);
    // Content-Length matches what is sent, so the failure comes from reading the form and not from
    // the HTTP framing.
    client.Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type +
                "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    auto r = client.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"data\":{},\"message\":\"Failed to read the form.\",\"status\":400}\n");
  }
  // Counted right after the last answer, so the cleanup has to be finished by the time an answer
  // arrives.
  EXPECT_EQ(temp_files(), before);
}

// The read and write timeouts bound one wait for the client, not a whole transfer: an upload or
// a stream of events that keeps moving outlives them, a client that stalls does not.
TEST(ServerTimeoutTest, TransfersThatKeepMovingOutliveTheTimeouts) {
  router::Router<TestEvent> router(router::test::TestFactory());
  router.POST("/echo", [](TestEvent& e) -> Result<> {
    auto body = ReadAll(*e.Request->body, 1 << 20);
    if (!body) return Fail(body.error());
    return e.String(200, *body);
  });
  router.GET("/events", [](TestEvent& e) -> Result<> {
    e.Response->Header().Set("Content-Type", "text/event-stream");
    // Eight events 250 ms apart take about 2 seconds, well over the write timeout, though each
    // pause stays below it.
    for (int i = 0; i < 8; ++i) {
      if (auto r = e.Response->Write("data: " + std::to_string(i) + "\n\n"); !r) return r;
      if (auto r = e.Flush(); !r) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return {};
  });
  auto handler = router.BuildMux();
  ASSERT_TRUE(handler);
  ServerOptions options;
  options.threads = 2;
  // 700 ms lies between the 250 ms pauses, with room for a slow machine, and the 2 seconds of a
  // whole transfer.
  options.read_timeout = std::chrono::milliseconds(700);
  options.write_timeout = std::chrono::milliseconds(700);
  Server server(*handler, options);
  auto address = server.Listen("127.0.0.1:0");
  ASSERT_TRUE(address) << address.error().Message();
  server.Start();

  {
    RawClient client(*address);
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
    for (char c : std::string("abcdefgh")) {  // 8 x 250 ms: well past the read timeout
      client.Send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    auto r = client.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "abcdefgh");
  }
  {
    RawClient client(*address);
    client.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = client.Read();
    EXPECT_EQ(r.status, 200);
    // Each event has one digit and so 9 bytes, 72 in total.
    EXPECT_EQ(r.body.size(), 8 * std::string("data: 0\n\n").size());
  }
  {
    // A body that stops coming is cut after one read timeout, long before the client gives up.
    RawClient client(*address, std::chrono::seconds(4));
    client.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nab");
    // The result is ignored, since a 400 and a bare close are both acceptable.
    client.Read();
    EXPECT_TRUE(client.ClosedByServer());
  }
  server.Shutdown(std::chrono::seconds(2));
}

TEST_F(ServerTest, ShutdownEndsIdleConnections) {
  RawClient client(address_);
  client.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the whole answer first leaves the connection idle between two requests, the state this
  // test is about.
  EXPECT_EQ(client.Read().status, 200);
  server_->Shutdown(std::chrono::seconds(2));
  EXPECT_TRUE(client.ClosedByServer());
  // Shutdown must close the listener too, so a new connection is refused.
  RawClient refused(address_);
  EXPECT_FALSE(refused.connected());
}

}  // namespace
}  // namespace kd::http
