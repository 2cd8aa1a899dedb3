// The shared test fixtures checked on their own; the HTTP server with the project's
// client and over a plain socket.
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http.h"

using zun::test::HttpServer;
using zun::test::Reply;

namespace {

// Sends one request with a client of its own. When no answer comes, the failure is recorded but
// the test goes on with an empty Response, so the caller's own checks will usually fail as well.
zun::http::Response send(const HttpServer& server, std::string method, const std::string& target,
                         std::optional<std::string> body = std::nullopt,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  zun::http::Client client;
  // base_url() ends without a slash, so target has to begin with one.
  auto response =
      client.send(zun::http::Request{std::move(method), server.base_url() + target, std::move(headers), body, {}});
  EXPECT_TRUE(response) << (response ? "" : response.error());
  return response ? *response : zun::http::Response{};
}

// Sends `bytes` on one connection and reads until the server closes it.
std::string exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string received;
  // A failed connect or a short send is not reported here: the caller just gets empty text.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char chunk[4096];
    // recv gives 0 when the server closes and -1 on an error, and both end the loop. There is no
    // time limit, so the bytes sent must lead the server to close, or something else must stop it.
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

}  // namespace

TEST(HttpServerFixture, RecordsRequestsAndAnswersFromScript) {
  HttpServer server;
  ASSERT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  // Replies under one key are used up in the order they were queued: 201, then 202. The third
  // request finds none left and gets the default, 418.
  server.queue("POST /a", Reply::json(201, R"({"n":1})"));
  server.queue("POST /a", Reply::json(202, R"({"n":2})"));
  server.set_default_reply(Reply::text(418, "teapot"));

  // The key is the method and the path without its query, so this request takes the first "POST
  // /a" reply. The recorded target keeps the query and its %2F undecoded, while the header value
  // loses its outer spaces.
  auto first = send(server, "POST", "/a?x=%2F", "body-1", {{"Content-Type", "text/plain"}, {"X-One", " 1 "}});
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"n":1})");
  EXPECT_EQ(first.content_type, "application/json");
  auto second = send(server, "POST", "/a", "");
  EXPECT_EQ(second.status, 202);
  auto third = send(server, "POST", "/a", "");
  EXPECT_EQ(third.status, 418);
  EXPECT_EQ(third.body, "teapot");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a?x=%2F");
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].body, "body-1");
  // Header names are matched without regard to case: X-One is found as x-one here and as X-ONE
  // below.
  EXPECT_EQ(requests[0].header("x-one"), "1");
  EXPECT_EQ(requests[0].header_count("X-ONE"), 1u);
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpServerFixture, HandlerAndUnscriptedDefault) {
  HttpServer server;
  // Sent before a handler or a default is set, to reach the server's built-in 404, which names the
  // missing key.
  auto unscripted = send(server, "GET", "/nothing");
  EXPECT_EQ(unscripted.status, 404);
  EXPECT_EQ(unscripted.body, "no reply scripted for GET /nothing");

  server.set_handler([](const zun::test::RecordedRequest& r) { return Reply::text(200, r.method + " " + r.target); });
  auto patched = send(server, "PATCH", "/p/q", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(patched.body, "PATCH /p/q");
  // Queued while the handler is still in place: the 204 shows that a scripted reply goes before
  // the handler.
  server.queue("DELETE /d", Reply::empty(204));
  auto deleted = send(server, "DELETE", "/d");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.content_type, "");
}

TEST(HttpServerFixture, KeepsConnectionsAliveUntilTheClientCloses) {
  HttpServer server;
  server.queue("GET /one", Reply::text(200, "first"));
  server.queue("HEAD /two", Reply::text(200, "not sent"));
  server.queue("GET /three", Reply::text(200, "third"));
  // All three requests leave in one write, so the server must find where each ends in the bytes it
  // has read. Only the last asks for the connection to be closed, and that is what lets exchange
  // return.
  const std::string received =
      exchange(server.port(),
               "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
               "HEAD /two HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(received.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << received;
  EXPECT_NE(received.find("\r\n\r\nfirst"), std::string::npos) << received;
  // A reply to HEAD carries headers only. A body sent here would be read by a client as the start
  // of the next response.
  EXPECT_EQ(received.find("not sent"), std::string::npos) << received;
  // Matches only while Connection is the last header before the body.
  EXPECT_NE(received.find("Connection: close\r\n\r\nthird"), std::string::npos) << received;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "HEAD");
  // The same client port on the first and last request means that they came over one connection.
  EXPECT_EQ(requests[0].remote_port, requests[2].remote_port);
}

TEST(HttpServerFixture, HangingRouteIsReleasedWhenTheServerStops) {
  // Held in an optional so that the test can destroy the server at a chosen moment, before the end
  // of the scope.
  std::optional<HttpServer> server(std::in_place);
  server->hang("GET /slow");
  const int port = server->port();
  // This request neither asks for a close nor gets an answer, so the thread stays in recv until
  // the server goes away.
  std::thread caller([&] { (void)exchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"); });
  // Waits until the request has been recorded, so that the server is stopped while holding it and
  // not before it arrives.
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // must not wait for the held request's client
  // Must come after the reset: joining first would wait for a thread that only the server's end
  // releases.
  caller.join();
}

TEST(TempDirFixture, CreatesWritesAndRemoves) {
  std::filesystem::path kept;
  {
    zun::test::TempDir dir("fixture-");
    kept = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    auto file = dir.write("a/b/c.txt", "hello");
    EXPECT_EQ(file, dir / "a/b/c.txt");
    EXPECT_EQ(zun::test::read_file(file), "hello");
    // Without write permission on "a", an ordinary user cannot delete what is inside it, so this
    // checks that the clean-up copes with such a folder.
    std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ScopedEnvFixture, SetsUnsetsAndRestores) {
  ::setenv("ZUN_FIXTURE_VAR", "before", 1);
  {
    zun::test::ScopedEnv set("ZUN_FIXTURE_VAR", "during");
    EXPECT_STREQ(std::getenv("ZUN_FIXTURE_VAR"), "during");
    {
      // Nested scopes unwind from the inside out, and each puts back the value it found: unset
      // returns to "during", then "during" to "before".
      zun::test::ScopedEnv unset("ZUN_FIXTURE_VAR", std::nullopt);
      EXPECT_EQ(std::getenv("ZUN_FIXTURE_VAR"), nullptr);
    }
    EXPECT_STREQ(std::getenv("ZUN_FIXTURE_VAR"), "during");
  }
  EXPECT_STREQ(std::getenv("ZUN_FIXTURE_VAR"), "before");
  ::unsetenv("ZUN_FIXTURE_VAR");
  {
    zun::test::ScopedEnv set("ZUN_FIXTURE_VAR", "x");
  }
  // The variable did not exist before the scope, so restoring it means removing it, not leaving it
  // set to an empty value.
  EXPECT_EQ(std::getenv("ZUN_FIXTURE_VAR"), nullptr);
}
