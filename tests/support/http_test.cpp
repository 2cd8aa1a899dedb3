/*
 * Checks the HTTP client from its caller's side against servers on the local machine: what was
 * sent is judged by what the server recorded, and what came back by the Response. An exchange can
 * end as a full answer whatever its status, as an answer whose body failed (body_error is set), or
 * as an error with no answer. HttpServer replies from a script, while RawHttpServer hands a
 * callback the socket, for the case that needs control over the connection. The cases for reason
 * phrases and for body_text call plain functions and use no network.
 */
#include "support/http.h"

#include "fixtures/http_server.h"
#include "fixtures/raw_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

using zun::http::Client;
using zun::http::Request;
using zun::test::HttpServer;
using zun::test::Reply;
using namespace std::chrono_literals;

TEST(HttpReason, StandardPhrasesAndUnknownCodes) {
  struct Case {
    long status;
    const char* phrase;
  };
  // 599 and 299 are well-formed codes without a phrase. They share one placeholder with 0, so the
  // lookup yields a text even for a status that no server sends.
  const Case cases[] = {{200, "OK"},
                        {201, "Created"},
                        {204, "No Content"},
                        {301, "Moved Permanently"},
                        {400, "Bad Request"},
                        {401, "Unauthorized"},
                        {403, "Forbidden"},
                        {404, "Not Found"},
                        {409, "Conflict"},
                        {418, "I'm a teapot"},
                        {422, "Unprocessable Content"},
                        {429, "Too Many Requests"},
                        {500, "Internal Server Error"},
                        {503, "Service Unavailable"},
                        {599, "<unknown status code>"},
                        {299, "<unknown status code>"},
                        {0, "<unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(zun::http::reason_phrase(c.status), c.phrase) << c.status;
  EXPECT_EQ(zun::http::status_text(404), "404 Not Found");
  EXPECT_EQ(zun::http::status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, SendsExactlyWhatWasAsked) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  Client client;
  const std::string big(2'000'000, 'b');  // large enough for curl to want "Expect: 100-continue"
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Covers methods with and without a body. The POST without one and the PUT without headers are
  // the cases where curl would be most likely to add headers of its own.
  const Case cases[] = {
      {"GET", std::nullopt, {}},
      {"POST", std::nullopt, {}},
      {"POST", std::string("{\"a\":1}"), {{"Content-Type", "application/json"}, {"Idempotency-Key", "s:i"}}},
      {"PATCH", std::string("{}"), {{"Content-Type", "application/json"}}},
      {"PUT", big, {}},
      {"DELETE", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that requests[0] is the request just sent and a count of one shows
    // that it went out once.
    server.clear_requests();
    // The last field is the value of the Authorization header, given apart from the header list;
    // the count below shows that it is sent a single time.
    auto response = client.send(Request{c.method, server.base_url() + "/x/y?q=1", c.headers, c.body, "Bearer k"});
    ASSERT_TRUE(response) << c.method << ": " << response.error();
    EXPECT_EQ(response->status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.method;
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, "/x/y?q=1");
    // The server records a request without a body as an empty one, so nullopt is compared as empty
    // text.
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("Authorization"), "Bearer k");
    EXPECT_EQ(r.header_count("Authorization"), 1u);
    EXPECT_FALSE(r.header("User-Agent")) << c.method;
    EXPECT_FALSE(r.header("Expect")) << c.method;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << c.method << " " << name;
    // Looks at the first header only, which is enough because the cases that declare a type list
    // it first.
    const bool declares_type = !c.headers.empty() && c.headers[0].first == "Content-Type";
    // curl labels POST data as a form unless told otherwise. A type may arrive only when the
    // caller gave one, so the POST without a body and the PUT must come without.
    EXPECT_EQ(r.header("Content-Type").has_value(), declares_type) << c.method;
  }
}

TEST(HttpClient, ReadsStatusContentTypeAndRawBody) {
  HttpServer server;
  // The length is given because the text holds a NUL: built from the pointer alone it would end
  // after "a". The 0xFF is not valid UTF-8, so the comparison below also shows that the body is
  // passed on without decoding.
  const std::string binary("a\0b\xFF", 4);
  server.queue("GET /bin", Reply::text(201, binary, "application/octet-stream"));
  server.queue("GET /teapot", Reply::text(418, "short and stout", "text/plain; charset=ISO-8859-1"));
  server.queue("GET /none", Reply::empty(204));
  Client client;
  auto bin = client.send(Request{"GET", server.base_url() + "/bin", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(bin) << bin.error();
  EXPECT_EQ(bin->status, 201);
  EXPECT_EQ(bin->content_type, "application/octet-stream");
  EXPECT_EQ(bin->body, binary);
  EXPECT_FALSE(bin->body_error);
  auto teapot = client.send(Request{"GET", server.base_url() + "/teapot", {}, std::nullopt, std::nullopt});
  // A status such as 418 is still an answer: the result holds a Response, and judging the status
  // is left to the caller.
  ASSERT_TRUE(teapot) << teapot.error();
  EXPECT_EQ(teapot->status, 418);
  // Kept whole with its parameter, since body_text reads the charset from it.
  EXPECT_EQ(teapot->content_type, "text/plain; charset=ISO-8859-1");
  auto none = client.send(Request{"GET", server.base_url() + "/none", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, 204);
  // A reply without a Content-Type gives an empty string, not an error.
  EXPECT_EQ(none->content_type, "");
  EXPECT_EQ(none->body, "");
}

TEST(HttpClient, EveryRequestGoesOnItsOwnConnection) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  Client client;
  // One client sends all three, so a connection kept open after an answer would be available for
  // the next request.
  for (int i = 0; i < 3; ++i) {
    auto response = client.send(Request{"GET", server.base_url() + "/r", {}, std::nullopt, std::nullopt});
    ASSERT_TRUE(response) << response.error();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // A new connection gets a client port of its own, so different ports on neighbouring requests
  // show that the connection was not reused.
  EXPECT_NE(requests[0].remote_port, requests[1].remote_port);
  EXPECT_NE(requests[1].remote_port, requests[2].remote_port);
}

TEST(HttpClient, AConnectionClosedWithoutAnAnswerIsNotSentAgain) {
  // The server answers the first request and keeps its connection; it reads the
  // second and closes without a word. Every later request is answered.
  zun::test::RawHttpServer raw([](const zun::test::RawRequest& request, int fd) {
    // The index counts from 0, so 1 is the second request.
    if (request.index == 1) return zun::test::AfterAnswer::Close;
    zun::test::RawHttpServer::write_all(fd, zun::test::RawHttpServer::answer(200, "{}"));
    // Left open so that a client which reuses connections would send its second request on this
    // one and run into the close.
    return zun::test::AfterAnswer::KeepOpen;
  });
  Client client;
  auto first = client.send(Request{"GET", raw.base_url() + "/first", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(first) << first.error();
  // A POST, because sending it twice could carry out its action twice.
  auto second = client.send(Request{"POST", raw.base_url() + "/second", {}, std::string("{}"), std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().empty());
  const auto requests = raw.requests();
  // A resend would be the request with index 2: it would be answered, the second send would
  // succeed and three requests would be recorded. Two of them and an error mean that it went out
  // once.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].request_line, "POST /second HTTP/1.1");
  // The client still works afterwards.
  auto third = client.send(Request{"GET", raw.base_url() + "/third", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(raw.requests().size(), 3u);
}

TEST(HttpClient, RefusesForbiddenHeaderBytesBeforeSending) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  Client client;
  // Line feed, carriage return, NUL, 0x01, 0x1F and 0x7F, so both ends of the control range are
  // covered. The NUL case needs its length, 7 + 1 + 6 = 14, or the string would stop before the
  // NUL and be a valid value.
  for (const std::string& bad : {std::string("Bearer secret\n"), std::string("Bearer secret\r\nX-Injected: 1"), std::string("Bearer \0secret", 14),
                                std::string("Bearer \x01secret"), std::string("Bearer secret\x7F"), std::string("Bearer \x1Fsecret")}) {
    auto response = client.send(Request{"GET", server.base_url() + "/a", {}, std::nullopt, bad});
    ASSERT_FALSE(response);
    // The message names the header but not its value, so a credential does not end up in an error
    // text.
    EXPECT_EQ(response.error(), "the Authorization header value contains a forbidden character");
  }
  // The rule holds for the headers in the caller's list as well as for Authorization, and the
  // message names whichever one broke it.
  auto other = client.send(Request{"POST", server.base_url() + "/a", {{"Idempotency-Key", "s\r\nX-Injected: 1"}},
                                   std::string("{}"), "Bearer ok"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the Idempotency-Key header value contains a forbidden character");
  // Nothing has arrived after seven refusals, so the check comes before the request is sent and
  // not half-way through it.
  EXPECT_EQ(server.request_count(), 0u);

  // Tab and bytes from 0x80 up are allowed and arrive unchanged.
  auto allowed = client.send(Request{"GET", server.base_url() + "/a", {}, std::nullopt, "Bearer a\tb\xC3\xA9"});
  ASSERT_TRUE(allowed) << allowed.error();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer a\tb\xC3\xA9");
}

TEST(HttpClient, NoAnswerIsAnError) {
  // A bound socket that does not listen refuses connections.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket stays bound until the loop is over, which keeps another program from taking the port
  // and answering.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  Client client;
  for (const std::string& url : {refused, std::string(), std::string("not a url at all"),
                                std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1/x")}) {
    auto response = client.send(Request{"GET", url, {}, std::nullopt, "Bearer k"});
    ASSERT_FALSE(response) << url;
    EXPECT_FALSE(response.error().empty()) << url;
    // The error must not repeat the Authorization value, since error texts may be shown or logged.
    EXPECT_EQ(response.error().find("Bearer"), std::string::npos);
  }
  ::close(sock);
}

TEST(HttpClient, TimeLimitCoversTheWholeExchange) {
  HttpServer server;
  server.hang("GET /never");
  // The final true is what keeps the body from ending after "partial" has been scripted.
  server.queue("GET /slow-body", Reply{500, "partial", "text/plain", {}, true});
  // One limit of 300 ms for the exchange, short enough that neither of the two stalled routes can
  // finish within it.
  Client client(300ms);
  auto never = client.send(Request{"GET", server.base_url() + "/never", {}, std::nullopt, std::nullopt});
  // No status line came, so there is no Response to hand back and the timeout is the error itself.
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().find("timed out"), std::string::npos) << never.error();

  // The status arrived but the body never ends: an answer whose body failed.
  auto slow = client.send(Request{"GET", server.base_url() + "/slow-body", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->status, 500);
  ASSERT_TRUE(slow->body_error);
  EXPECT_NE(slow->body_error->find("timed out"), std::string::npos) << *slow->body_error;
  // The part of the body that was scripted is dropped, not returned cut short. A caller has to
  // look at body_error to tell this from an answer whose body really is empty.
  EXPECT_EQ(slow->body, "");
  EXPECT_EQ(zun::http::body_text(*slow), "");
}

TEST(HttpClient, MovedClientKeepsWorking) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "[1]"));
  Client first;
  // From here on only the new client is used; the one moved from is not asked to send again.
  Client second(std::move(first));
  auto response = second.send(Request{"GET", server.base_url() + "/m", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "[1]");
}

// body_text turns a body into UTF-8 by the charset in its Content-Type. With no charset or an
// unknown one the bytes are read as UTF-8, and what cannot be decoded becomes U+FFFD, the bytes EF
// BF BD. Labels may be quoted, in either case, or followed by another parameter. us-ascii is read
// more widely than its name says: 0xE9 becomes "é".
TEST(HttpBodyText, DecodesInTheDeclaredCharset) {
  struct Case {
    std::string content_type;
    std::string body;
    // The expected UTF-8. Some literals are split in two because a hex escape takes in each hex
    // digit after it: "\xA5b" would be one escape, not 0xA5 and "b".
    std::string text;
  };
  // Plain utf-16 is read as little-endian, and a byte order mark outranks the label: FF FE under
  // utf-16be still gives "hi", without the mark. D83D DE00 is a surrogate pair: 0x10000 + (0x3D <<
  // 10) + 0x200 = U+1F600. In the little-endian case after it, D800 has no partner and the last
  // byte no second half, so each becomes U+FFFD while the "a" between them survives. Bodies
  // holding a NUL are built with their length.
  const Case cases[] = {
      {"", "plain \xC3\xA9", "plain \xC3\xA9"},
      {"application/json", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"text/plain; charset=utf-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/html; charset=\"windows-1252\"", "\x80 \x93q\x94", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"text/plain;charset=us-ascii; format=flowed", "\xE9", "\xC3\xA9"},
      {"text/plain; charset=x-unknown", "ok \xFF", "ok \xEF\xBF\xBD"},
      // UTF-16: the label's byte order, unless a byte order mark says otherwise.
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=UTF-16BE", std::string("\0h\0i", 4), "hi"},
      {"text/plain; charset=utf-16", std::string("h\0\xE9\0", 4), "h\xC3\xA9"},
      {"text/plain; charset=utf-16", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"text/plain; charset=utf-16be", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"text/plain; charset=utf-16be", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
      {"text/plain; charset=utf-16le", std::string("\x00\xD8" "a\0" "b", 5), "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      // The ISO-8859 family, by any of its labels.
      {"text/plain; charset=iso-8859-2", "\xB1", "\xC4\x85"},
      {"text/plain; charset=latin2", "\xB1", "\xC4\x85"},
      {"text/plain; charset=ISO_8859-5", "\xD0", "\xD0\xB0"},
      {"text/plain; charset=iso-8859-7", "\xE1", "\xCE\xB1"},
      {"text/plain; charset=iso-8859-8", "\xE0", "\xD7\x90"},
      {"text/plain; charset=iso-8859-9", "\xF0", "\xC4\x9F"},
      {"text/plain; charset=iso-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"text/plain; charset=iso-8859-16", "\xAA", "\xC8\x98"},
      {"text/plain; charset=iso-8859-3", "a\xA5" "b", "a\xEF\xBF\xBD" "b"},  // unassigned in Latin-3
      // ISO-8859-1 reads as windows-1252, as before.
      {"text/plain; charset=iso-8859-1", "\x80", "\xE2\x82\xAC"},
  };
  // The status is the same throughout and body_error stays unset, so the cases differ only in type
  // and body.
  for (const auto& c : cases) {
    zun::http::Response response;
    response.status = 500;
    response.content_type = c.content_type;
    response.body = c.body;
    EXPECT_EQ(zun::http::body_text(response), c.text) << c.content_type;
  }
}
