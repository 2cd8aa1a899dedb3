// ApiClient against a real HTTP server on 127.0.0.1.
#include "driver/api_client.h"
#include "supervisor/session_driver.h"

#include "fixtures/http_server.h"
#include "fixtures/raw_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>

using nlohmann::json;
using zun::driver::ApiClient;
using zun::supervisor::ClaimedIssue;
using zun::test::HttpServer;
using zun::test::RecordedRequest;
using zun::test::Reply;
using namespace std::chrono_literals;

namespace {

// Spelled out here instead of taken from the client, so a change of the wording there fails these
// tests.
const std::string kSuffix = "\n\n[Report truncated by zun.velto]";

// Must stay equal, member for member, to kIssueJson below: ClaimAnswers parses that text through
// the client and compares the result with this issue.
ClaimedIssue sample_issue() {
  return ClaimedIssue{"issue-1", "octo/repo", 7, "Fix \"it\"", "Body text", "https://github.com/octo/repo/issues/7",
                      "main"};
}

const char* kIssueJson =
    R"({"issue_id":"issue-1","repo":"octo/repo","number":7,"title":"Fix \"it\"","body":"Body text",)"
    R"("url":"https://github.com/octo/repo/issues/7","default_branch":"main"})";

// rfind with position 0 can match only at the very start, so it does not search the rest of the
// text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Letters, digits and - _ . ~ stay as they are, and every other byte in these cases becomes a
// percent escape, so the two bytes of é give %C3%A9. Identifiers made of dots alone are escaped as
// well, because a URL parser would otherwise resolve "." and ".." as steps in the path. Dots next
// to other characters, as in "a..", stay.
TEST(ApiClientHelpers, EncodesIdentifiersIntoOneSegment) {
  struct Case {
    std::string id;
    std::string encoded;
  };
  const Case cases[] = {
      {"abc-DEF_123.~", "abc-DEF_123.~"},
      {"a/b c?d#e", "a%2Fb%20c%3Fd%23e"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "%2E%2E%2E"},
      {"a..", "a.."},
      {"..b", "..b"},
      {"50%", "50%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
  };
  for (const auto& c : cases) EXPECT_EQ(zun::driver::encode_path_segment(c.id), c.encoded) << c.id;
}

// Only the exact lower-case "claude" gives Claude Code. Another case, a trailing space, an empty
// name or an unknown one falls back to Codex.
TEST(ApiClientHelpers, AgentLabel) {
  EXPECT_EQ(zun::supervisor::agent_label("claude"), "Claude Code");
  for (const char* other : {"codex", "Claude", "claude ", "", "gpt"}) {
    EXPECT_EQ(zun::supervisor::agent_label(other), "Codex") << other;
  }
}

TEST(ApiClient, TrailingSlashesAreRemovedFromTheBase) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, R"({"issue":null})"));
  for (const std::string slashes : {"", "/", "//", "///"}) {
    // Cleared in each round, so that the count of one and requests()[0] refer to this round's
    // base.
    server.clear_requests();
    ApiClient api(server.base_url() + slashes, "key");
    EXPECT_EQ(api.base_url(), server.base_url());
    auto claim = api.claim_next("s1");
    // The streamed error() is evaluated only when the assertion fails, which matters because a
    // successful result holds no error to read.
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/zun-sessions/s1/claim-next") << slashes;
  }
  // A base with a path keeps it.
  ApiClient prefixed(server.base_url() + "/api/", "key");
  EXPECT_EQ(prefixed.base_url(), server.base_url() + "/api");
  server.clear_requests();
  ASSERT_TRUE(prefixed.claim_next("s1"));
  EXPECT_EQ(server.requests()[0].target, "/api/v1/zun-sessions/s1/claim-next");
}

// Each row pairs one client call with the request the server should record and the reply it gives.
// The reply has to suit the call, since the client reads it: creating a run, for example, succeeds
// only with an id in the answer.
TEST(ApiClient, EveryEndpointSendsItsMethodPathHeadersAndBody) {
  HttpServer server;
  struct Case {
    std::string name;
    // Reduced to a bool because the client's methods return different result types, which one
    // table could not hold otherwise.
    std::function<bool(ApiClient&)> call;
    std::string method;
    std::string target;
    // No value means that no body is sent, and then no Content-Type header either.
    std::optional<std::string> body;
    std::optional<std::string> idempotency_key;
    Reply reply;
  };
  const Case cases[] = {
      {"claim", [](ApiClient& a) { return a.claim_next("sess-1").has_value(); }, "POST",
       "/v1/zun-sessions/sess-1/claim-next", std::nullopt, "sess-1:claim:1", Reply::json(200, "{}")},
      {"create run", [](ApiClient& a) { return a.create_run("sess-1", sample_issue(), "claude").has_value(); }, "POST",
       "/v1/runs", R"({"agent":"Claude Code","issue_id":"issue-1","repo":"octo/repo","status":"running","title":"Fix \"it\""})",
       "sess-1:issue-1", Reply::json(201, R"({"id":"run-1"})")},
      {"update run",
       [](ApiClient& a) {
         // The members are given in another order than the expected body shows: nlohmann::json
         // keeps object keys sorted, so the text sent does not depend on how the caller lists
         // them.
         return a.patch_run("run-1", json{{"status", "done"}, {"report", "R"}, {"progress", "p"}}).has_value();
       },
       "PATCH", "/v1/runs/run-1", R"({"progress":"p","report":"R","status":"done"})", std::nullopt,
       Reply::json(200, "{}")},
      {"update session",
       [](ApiClient& a) {
         // The null for current_run_id has to reach the service as an explicit null instead of
         // being dropped from the body.
         return a
             .patch_session("sess-1", json{{"needs_input_count", 0},
                                           {"current_run_id", nullptr},
                                           {"failed_count", 1},
                                           {"completed_count", 2}})
             .has_value();
       },
       "PATCH", "/v1/zun-sessions/sess-1",
       R"({"completed_count":2,"current_run_id":null,"failed_count":1,"needs_input_count":0})", std::nullopt,
       Reply::json(200, R"({"ok":true})")},
      {"stop check", [](ApiClient& a) { return a.stop_requested().has_value(); }, "GET", "/v1/zun-sessions/active",
       std::nullopt, std::nullopt, Reply::json(200, "null")},
      {"release", [](ApiClient& a) { return a.release_issue("sess-1", "issue-7", 7, "octo/repo").has_value(); }, "POST",
       "/v1/zun-sessions/sess-1/release-issue", R"({"issue_number":7,"repo":"octo/repo"})", "sess-1:issue-7:release",
       Reply::empty(204)},
      {"draft pull request",
       [](ApiClient& a) {
         // The arguments follow their own order: base and body come before head, then number, repo
         // and title. The issue id goes only into the idempotency key, while the body names the
         // issue by its number.
         return a.open_draft_pull_request("sess-1", "issue-7", "main", "Closes #7", "zun/sess-1/octo-repo-issue-7", 7,
                                          "octo/repo", "Fix \"it\"")
             .has_value();
       },
       "POST", "/v1/zun-sessions/sess-1/draft-pr",
       R"({"base":"main","body":"Closes #7","head":"zun/sess-1/octo-repo-issue-7","issue_number":7,"repo":"octo/repo","title":"Fix \"it\""})",
       "sess-1:issue-7:draft-pr", Reply::json(201, R"({"url":"https://github.com/octo/repo/pull/8"})")},
  };
  ApiClient api(server.base_url(), "zv_live_secret");
  for (const auto& c : cases) {
    // Without this the check for exactly one request would also count the rows before.
    server.clear_requests();
    server.set_default_reply(c.reply);
    ASSERT_TRUE(c.call(api)) << c.name;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body.value_or("")) << c.name;
    EXPECT_EQ(r.header("Authorization"), "Bearer zv_live_secret") << c.name;
    EXPECT_EQ(r.header_count("Authorization"), 1u) << c.name;
    // Both sides are optional, so a row without a body demands that the header be absent, not
    // merely empty. The Idempotency-Key check below works the same way.
    EXPECT_EQ(r.header("Content-Type"), c.body ? std::optional<std::string>("application/json") : std::nullopt)
        << c.name;
    EXPECT_EQ(r.header("Idempotency-Key"), c.idempotency_key) << c.name;
    // HTTP libraries may add these two headers unasked; the client must send neither.
    EXPECT_FALSE(r.header("User-Agent")) << c.name;
    EXPECT_FALSE(r.header("Expect")) << c.name;
  }
}

TEST(ApiClient, TypedAnswers) {
  HttpServer server;
  ApiClient api(server.base_url(), "k");
  // A queued reply is tied to a method and path. The extra member must not disturb the reading of
  // the id.
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-42","extra":[1,2]})"));
  auto run = api.create_run("s", sample_issue(), "codex");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, "run-42");
  // The service is sent the display label, not the name "codex" that the caller passed.
  EXPECT_EQ(json::parse(server.requests().back().body)["agent"], "Codex");

  server.queue("POST /v1/zun-sessions/s/draft-pr", Reply::json(200, R"({"url":"https://example.test/pr/1","n":1})"));
  auto pr = api.open_draft_pull_request("s", "i-1", "main", "b", "h", 1, "o/r", "t");
  ASSERT_TRUE(pr) << pr.error();
  EXPECT_EQ(pr->url, "https://example.test/pr/1");

  // For an update any valid JSON will do, even an array, because the content of the answer is not
  // used.
  server.queue("PATCH /v1/runs/r", Reply::json(200, "[1, \"any\"]"));
  EXPECT_TRUE(api.patch_run("r", json{{"progress", "x"}}));

  // White space around the value is allowed, and send_json hands back the whole parsed value.
  server.queue("GET /custom", Reply::json(200, " \n [1, {\"a\": null}] \t\n"));
  auto any = api.send_json("GET", "/custom", std::nullopt);
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(*any, json::parse(R"([1,{"a":null}])"));
}

TEST(ApiClient, ClaimAnswers) {
  HttpServer server;
  ApiClient api(server.base_url(), "k");
  const std::string route = "POST /v1/zun-sessions/s/claim-next";
  // Builds a claim answer from the good issue with one member changed, so that a refusal can be
  // traced to that member. The value is JSON text, so a string needs its own quotes: "\"7\"" makes
  // a string and "7" would make a number.
  auto issue_with = [](const std::string& member, const std::string& value) {
    json issue = json::parse(kIssueJson);
    // An empty value removes the member instead of replacing it.
    if (value.empty()) {
      issue.erase(member);
    } else {
      issue[member] = json::parse(value);
    }
    return json{{"issue", issue}}.dump();
  };

  // Answers meaning "nothing more to work".
  for (const std::string body : {"{}", R"({"issue":null})", R"(  {"issue": null, "other": 1}  )"}) {
    server.queue(route, Reply::json(200, body));
    auto claim = api.claim_next("s");
    ASSERT_TRUE(claim) << body << ": " << claim.error();
    // The call succeeded but holds no issue: the outer result tells of errors, the inner optional
    // of whether there is work.
    EXPECT_FALSE(claim->has_value()) << body;
  }

  // A full issue, unknown members ignored.
  server.queue(route, Reply::json(200, std::string(R"({"issue":)") + kIssueJson + R"(,"lease":"x"})"));
  auto claim = api.claim_next("s");
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(claim->has_value());
  EXPECT_EQ(**claim, sample_issue());

  // This is 2^64 - 1, the largest unsigned 64-bit number, and it must arrive without rounding. One
  // more, in the invalid list below, no longer fits and is refused. So is 7.0, although its value
  // is whole.
  server.queue(route, Reply::json(200, issue_with("number", "18446744073709551615")));
  auto largest = api.claim_next("s");
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ((*largest)->number, 18446744073709551615u);

  // Invalid answers.
  const std::string invalid[] = {
      "null",
      "[]",
      "\"issue\"",
      "",
      "{",
      R"({"issue":{}} trailing)",
      R"({"issue":[]})",
      R"({"issue":"x"})",
      issue_with("body", "null"),
      issue_with("title", "null"),
      issue_with("issue_id", "5"),
      issue_with("repo", ""),
      issue_with("url", ""),
      issue_with("default_branch", "false"),
      issue_with("number", "-1"),
      issue_with("number", "1.5"),
      issue_with("number", "7.0"),
      issue_with("number", "\"7\""),
      issue_with("number", "18446744073709551616"),
      issue_with("number", "null"),
      issue_with("number", ""),
  };
  for (const auto& body : invalid) {
    server.queue(route, Reply::json(200, body));
    auto bad = api.claim_next("s");
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(starts_with(bad.error(), "zun.velto returned invalid JSON: ")) << body << " -> " << bad.error();
    // The text must be longer than the fixed opening, so that a reason always follows it.
    EXPECT_GT(bad.error().size(), std::string("zun.velto returned invalid JSON: ").size()) << body;
  }
}

// A stop is requested as soon as stop_requested_at holds a string, even an empty one, since its
// content is not examined. A missing or null member, or null as the whole answer, means no stop.
TEST(ApiClient, StopCheckAnswers) {
  HttpServer server;
  ApiClient api(server.base_url(), "k");
  const std::string route = "GET /v1/zun-sessions/active";
  struct Case {
    std::string body;
    bool stop;
  };
  const Case cases[] = {
      {"null", false},
      {"{}", false},
      {R"({"stop_requested_at":null})", false},
      {R"({"id":"x"})", false},
      {R"({"id":"x","stop_requested_at":"2025-01-01T00:00:00Z"})", true},
      {R"({"stop_requested_at":""})", true},
  };
  for (const auto& c : cases) {
    server.queue(route, Reply::json(200, c.body));
    auto stop = api.stop_requested();
    ASSERT_TRUE(stop) << c.body << ": " << stop.error();
    EXPECT_EQ(*stop, c.stop) << c.body;
  }
  // Answers of the wrong shape are errors, not a quiet "no stop". The same goes for a number in
  // stop_requested_at and for an empty body.
  for (const std::string body : {"[]", "[null]", "\"yes\"", "true", R"({"stop_requested_at":5})", ""}) {
    server.queue(route, Reply::json(200, body));
    auto stop = api.stop_requested();
    ASSERT_FALSE(stop) << body;
    EXPECT_TRUE(starts_with(stop.error(), "zun.velto returned invalid JSON: ")) << body << " -> " << stop.error();
  }
}

// A 201 alone is not enough: the id of a run and the url of a pull request must be there as
// strings. A similar member such as html_url does not stand in for url.
TEST(ApiClient, RunAndDraftAnswersNeedTheirMembers) {
  HttpServer server;
  ApiClient api(server.base_url(), "k");
  for (const std::string body : {"{}", R"({"id":5})", R"({"id":null})", "null", R"(["run"])"}) {
    server.queue("POST /v1/runs", Reply::json(201, body));
    auto run = api.create_run("s", sample_issue(), "claude");
    ASSERT_FALSE(run) << body;
    EXPECT_TRUE(starts_with(run.error(), "zun.velto returned invalid JSON: ")) << run.error();
  }
  for (const std::string body : {"{}", R"({"url":1})", R"({"html_url":"x"})"}) {
    server.queue("POST /v1/zun-sessions/s/draft-pr", Reply::json(201, body));
    auto pr = api.open_draft_pull_request("s", "i-1", "main", "b", "h", 1, "o/r", "t");
    ASSERT_FALSE(pr) << body;
    EXPECT_TRUE(starts_with(pr.error(), "zun.velto returned invalid JSON: ")) << pr.error();
  }
}

TEST(ApiClient, ErrorStatusesQuoteTheBody) {
  HttpServer server;
  ApiClient api(server.base_url(), "k");
  const std::string route = "PATCH /v1/runs/r";
  // 600 one-byte and 400 two-byte characters: the cut counts characters, not bytes.
  std::string long_body(600, 'x');
  // Gives 1000 characters in 1400 bytes. The expected cut after 800 characters keeps all 600 x and
  // 200 of the é, which is 1000 bytes; a cut after 800 bytes would keep only 100 of them.
  for (int i = 0; i < 400; ++i) long_body += "\xC3\xA9";
  std::string first_800(600, 'x');
  for (int i = 0; i < 200; ++i) first_800 += "\xC3\xA9";
  struct Case {
    Reply reply;
    std::string error;
  };
  // A body of exactly 800 characters stays whole and gets no suffix. An empty body leaves the
  // error ending after the colon, and a 302 is reported rather than followed. Bytes that are not
  // valid UTF-8 each become U+FFFD, unless the Content-Type names another charset: under
  // iso-8859-1 the byte E9 is read as é.
  const Case cases[] = {
      {Reply::text(500, long_body), "zun.velto returned 500 Internal Server Error: " + first_800 + kSuffix},
      {Reply::text(500, std::string(800, 'y')), "zun.velto returned 500 Internal Server Error: " + std::string(800, 'y')},
      {Reply::empty(403), "zun.velto returned 403 Forbidden: "},
      {Reply::json(404, R"({"error":"no such run"})"), R"(zun.velto returned 404 Not Found: {"error":"no such run"})"},
      {Reply::text(418, "tea"), "zun.velto returned 418 I'm a teapot: tea"},
      {Reply::text(599, "odd"), "zun.velto returned 599 <unknown status code>: odd"},
      {Reply::text(302, ""), "zun.velto returned 302 Found: "},
      {Reply::text(502, "bad \xFF\xFE bytes", "text/plain"), "zun.velto returned 502 Bad Gateway: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {Reply::text(500, "caf\xE9", "text/plain; charset=iso-8859-1"), "zun.velto returned 500 Internal Server Error: caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    server.queue(route, c.reply);
    auto result = api.patch_run("r", json{{"status", "failed"}});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// A 204 has no body, and empty text is not JSON, so calls that expect JSON report it as invalid
// although the status is a success.
TEST(ApiClient, NoContentIsInvalidExceptForTheRelease) {
  HttpServer server;
  ApiClient api(server.base_url(), "k");
  server.queue("PATCH /v1/runs/r", Reply::empty(204));
  auto run = api.patch_run("r", json{{"progress", "x"}});
  ASSERT_FALSE(run);
  EXPECT_TRUE(starts_with(run.error(), "zun.velto returned invalid JSON: ")) << run.error();

  server.queue("PATCH /v1/zun-sessions/s", Reply::empty(204));
  auto session = api.patch_session("s", json{{"status", "done"}, {"current_run_id", nullptr}});
  ASSERT_FALSE(session);
  EXPECT_TRUE(starts_with(session.error(), "zun.velto returned invalid JSON: ")) << session.error();

  // The release's 2xx body is never read.
  for (const Reply& reply : {Reply::empty(204), Reply::json(200, "not json"), Reply::json(202, "")}) {
    // The three replies differ in body only to show that none of them matters: absent, not JSON,
    // or empty under a JSON type.
    server.queue("POST /v1/zun-sessions/s/release-issue", reply);
    auto released = api.release_issue("s", "i-3", 3, "o/r");
    EXPECT_TRUE(released) << reply.status << ": " << released.error();
  }
  // The status still counts, and for a refusal the body is read and quoted.
  server.queue("POST /v1/zun-sessions/s/release-issue", Reply::json(409, R"({"error":"not claimed"})"));
  auto refused = api.release_issue("s", "i-3", 3, "o/r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(zun.velto returned 409 Conflict: {"error":"not claimed"})");
}

// The key is built from the session and the issue id alone, so a repeated call carries the same
// one and the service can recognise it as the same creation. Another issue in the same session
// gets its own key.
TEST(ApiClient, RepeatedRunCreationCarriesTheSameIdempotencyKey) {
  HttpServer server;
  server.set_default_reply(Reply::json(201, R"({"id":"run-1"})"));
  ApiClient api(server.base_url(), "k");
  ClaimedIssue other = sample_issue();
  other.issue_id = "issue-2";
  ASSERT_TRUE(api.create_run("sess-9", sample_issue(), "claude"));
  ASSERT_TRUE(api.create_run("sess-9", sample_issue(), "claude"));
  ASSERT_TRUE(api.create_run("sess-9", other, "claude"));
  ASSERT_TRUE(api.create_run("a/b c", sample_issue(), "claude"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Idempotency-Key"), "sess-9:issue-1");
  EXPECT_EQ(requests[1].header("Idempotency-Key"), "sess-9:issue-1");
  EXPECT_EQ(requests[2].header("Idempotency-Key"), "sess-9:issue-2");
  // The key is a header value, not a path: sent as it is.
  EXPECT_EQ(requests[3].header("Idempotency-Key"), "a/b c:issue-1");
  // A repeat under the same key must also ask for the same thing, byte for byte.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST(ApiClient, IdentifiersFillExactlyOnePathSegment) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  ApiClient api(server.base_url(), "k");
  // Each of these characters would change the URL if sent raw: the slash would start a new
  // segment, the question mark a query and the hash a fragment.
  const std::string id = "a/b c?d#e";
  ASSERT_TRUE(api.claim_next(id));
  ASSERT_TRUE(api.patch_session(id, json::object()));
  // Here the dots may stay, because the escaped slash keeps "..%2Fr%C3%A9" one segment that is not
  // made of dots alone.
  ASSERT_TRUE(api.patch_run("../r\xC3\xA9", json::object()));
  ASSERT_TRUE(api.release_issue(id, "i-1", 1, "o/r"));
  ASSERT_TRUE(api.patch_session("..", json::object()));
  ASSERT_TRUE(api.patch_run(".", json::object()));
  ASSERT_TRUE(api.claim_next(".."));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].target, "/v1/zun-sessions/a%2Fb%20c%3Fd%23e/claim-next");
  EXPECT_EQ(requests[1].target, "/v1/zun-sessions/a%2Fb%20c%3Fd%23e");
  // An empty object is still sent as a body of "{}", not as a request without one.
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[2].target, "/v1/runs/..%2Fr%C3%A9");
  EXPECT_EQ(requests[3].target, "/v1/zun-sessions/a%2Fb%20c%3Fd%23e/release-issue");
  // Dot segments stay inside their segment instead of being resolved away.
  EXPECT_EQ(requests[4].target, "/v1/zun-sessions/%2E%2E");
  EXPECT_EQ(requests[5].target, "/v1/runs/%2E");
  EXPECT_EQ(requests[6].target, "/v1/zun-sessions/%2E%2E/claim-next");
}

TEST(ApiClient, BodiesAreCompactSortedAndSurviveInvalidText) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  ApiClient api(server.base_url(), "k");
  // The stray FF byte is the hard part: nlohmann's dump throws on invalid UTF-8 by default, so the
  // client has to replace it with U+FFFD to send the report at all. Keys are sorted by byte value,
  // which puts "Zeta" before "alpha", and nested objects are sorted too.
  json body = {{"report", "bad \xFF byte, caf\xC3\xA9"}, {"Zeta", 1}, {"alpha", json{{"b", 2}, {"a", 1}}}};
  ASSERT_TRUE(api.patch_run("r", body));
  EXPECT_EQ(server.requests()[0].body,
            "{\"Zeta\":1,\"alpha\":{\"a\":1,\"b\":2},\"report\":\"bad \xEF\xBF\xBD byte, caf\xC3\xA9\"}");
}

TEST(ApiClient, UnreachableService) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));

  // An empty base URL fails every request before any answer.
  ApiClient empty("", "k");
  // Covers each kind of call, so that none has its own way of reporting a service it cannot reach.
  std::vector<std::string> errors;
  errors.push_back(empty.claim_next("s").error());
  errors.push_back(empty.stop_requested().error());
  errors.push_back(empty.create_run("s", sample_issue(), "claude").error());
  errors.push_back(empty.patch_run("r", json::object()).error());
  errors.push_back(empty.patch_session("s", json::object()).error());
  errors.push_back(empty.release_issue("s", "i-1", 1, "o/r").error());
  errors.push_back(empty.open_draft_pull_request("s", "i-1", "m", "b", "h", 1, "o/r", "t").error());
  errors.push_back(empty.send_json("GET", "/x", std::nullopt).error());
  for (const auto& error : errors) {
    EXPECT_TRUE(starts_with(error, "Could not reach zun.velto: ")) << error;
    EXPECT_GT(error.size(), std::string("Could not reach zun.velto: ").size());
  }

  // A key with a line feed fails before the service is contacted, and is never quoted.
  for (const std::string key : {"zv_secret\n", "zv_\nsecret", "zv_secret\r", "zv\x7Fsecret"}) {
    // A line break inside a header value could start a header of its own, and the DEL character is
    // refused as well. Each key contains "secret" unbroken, which is what the search in the error
    // text looks for.
    ApiClient bad_key(server.base_url(), key);
    auto claim = bad_key.claim_next("s");
    ASSERT_FALSE(claim);
    EXPECT_TRUE(starts_with(claim.error(), "Could not reach zun.velto: ")) << claim.error();
    EXPECT_EQ(claim.error().find("secret"), std::string::npos) << claim.error();
    auto released = bad_key.release_issue("s", "i-1", 1, "o/r");
    ASSERT_FALSE(released);
    EXPECT_TRUE(starts_with(released.error(), "Could not reach zun.velto: ")) << released.error();
  }
  // The server's requests are not cleared in this test, so the zero covers every call made so far.
  EXPECT_EQ(server.request_count(), 0u);

  // A base without the scheme is refused before anything is sent (no guessed plain
  // http carrying the key).
  const std::string host_and_port = server.base_url().substr(std::string("http://").size());
  // Near misses count as refusals too: a single slash after http:, a leading space, or another
  // scheme such as ftp.
  for (const std::string& base : {host_and_port, std::string("api.example.com"), "//" + host_and_port, "ftp://" + host_and_port,
                                  "http:/" + host_and_port, " " + server.base_url()}) {
    ApiClient schemeless(base, "k");
    auto claim = schemeless.claim_next("s");
    ASSERT_FALSE(claim) << base;
    EXPECT_EQ(claim.error(), "Could not reach zun.velto: the address does not begin with http:// or https://")
        << base;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // The scheme is matched without regard to case, so this address is accepted and the request goes
  // out.
  ApiClient upper("HTTP://" + host_and_port, "k");
  EXPECT_TRUE(upper.stop_requested());

  // The key is otherwise sent exactly as given.
  ApiClient odd_key(server.base_url(), " k\tey \xC3\xA9");
  ASSERT_TRUE(odd_key.stop_requested());
  // Two spaces follow Bearer: one separates the scheme from the key, the other is the key's own
  // first character. The tab and the é are not altered either.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer  k\tey \xC3\xA9");
}

TEST(ApiClient, TimeLimit) {
  HttpServer server;
  server.hang("POST /v1/zun-sessions/s/claim-next");
  // The last member keeps the answer open after the text given, so the client sees a status and
  // part of a body but never the end.
  server.queue("PATCH /v1/runs/r", Reply{200, "{\"a\":", "application/json", {}, true});
  server.queue("POST /v1/zun-sessions/s/release-issue", Reply{200, "ok", "text/plain", {}, true});
  server.queue("PATCH /v1/zun-sessions/s", Reply{503, "busy", "text/plain", {}, true});
  // The short limit applies to every call below, since each of them runs until it expires or ends
  // without a complete body.
  ApiClient api(server.base_url(), "k", 300ms);

  // No answer at all.
  auto claim = api.claim_next("s");
  ASSERT_FALSE(claim);
  EXPECT_TRUE(starts_with(claim.error(), "Could not reach zun.velto: ")) << claim.error();
  // The timed-out claim was sent once and not tried again.
  EXPECT_EQ(server.request_count(), 1u);

  // The answer's status arrived but its body never ended.
  auto run = api.patch_run("r", json::object());
  // Once a status has arrived the service counts as reached, so a body cut off by the limit is
  // reported as invalid JSON rather than as a failure to connect.
  ASSERT_FALSE(run);
  EXPECT_TRUE(starts_with(run.error(), "zun.velto returned invalid JSON: ")) << run.error();
  // The release needs only the 2xx status, so the unfinished body does not make it fail.
  EXPECT_TRUE(api.release_issue("s", "i-1", 1, "o/r"));
  auto session = api.patch_session("s", json::object());
  ASSERT_FALSE(session);
  // The part of the body that did arrive, "busy", is left out, so the error ends after the colon.
  EXPECT_EQ(session.error(), "zun.velto returned 503 Service Unavailable: ");
}

TEST(ApiClient, AnOverlongAnswerIsCutOffWithoutBeingKept) {
  // A valid JSON array of 256 MiB, streamed; the server notes how much it got out
  // before the client hung up.
  constexpr std::size_t kChunks = 4096;
  // One chunk is 32768 times two bytes, 64 KiB, and 4096 of them make the 256 MiB.
  const std::string chunk = [] {
    std::string text;
    for (int i = 0; i < 32768; ++i) text += "0,";
    return text;
  }();
  // One byte for the opening bracket, then the chunks, then two for the closing "0]". The length
  // has to match exactly for the answer to be valid if it were read to its end.
  const std::size_t announced = 1 + kChunks * chunk.size() + 2;
  // Both counters are declared before the server, so they are destroyed after it and its handler
  // can still write to them until then.
  std::atomic<std::size_t> sent{0};
  std::atomic<int> finished{0};
  // The handler refers to raw inside raw's own initialiser. That works because it runs only when a
  // request arrives, and the first one is made further down.
  zun::test::RawHttpServer raw([&](const zun::test::RawRequest& request, int fd) {
    // The path picks the status, so one server covers both a success and an error with an endless
    // body.
    const char* status = request.request_line.starts_with("PATCH /v1/runs/") ? "200 OK" : "500 Oops";
    std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(announced) + "\r\n\r\n[";
    if (!zun::test::RawHttpServer::write_all(fd, head)) return zun::test::AfterAnswer::Close;
    std::size_t out = 1;
    // A failed write means that the client hung up and ends the loop before out is raised, so out
    // counts only chunks written in full.
    for (std::size_t i = 0; i < kChunks && !raw.stopping(); ++i, out += chunk.size())
      if (!zun::test::RawHttpServer::write_all(fd, chunk)) break;
    // The closing two bytes are sent only when every chunk went out, which is when out equals
    // announced - 2.
    if (out == announced - 2) out += zun::test::RawHttpServer::write_all(fd, "0]") ? 2 : 0;
    // Stored before finished is raised: the test waits for finished and then reads sent, so the
    // other order could show it the previous request's number.
    sent = out;
    ++finished;
    return zun::test::AfterAnswer::Close;
  });
  // The server learns that the client hung up only at its next write.
  const auto server_done = [&](int count) {
    // Waits at least a minute in steps of 1 ms before giving up. The count is the total over both
    // requests, hence 1 and then 2 below.
    for (int i = 0; i < 60000 && finished.load() < count; ++i) std::this_thread::sleep_for(1ms);
    return finished.load() >= count;
  };
  ApiClient api(raw.base_url(), "k");

  auto run = api.patch_run("r", json::object());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "zun.velto returned invalid JSON: the answer's body is larger than 8 MiB");
  // The transfer ended soon after the limit (what the connection buffers aside).
  ASSERT_TRUE(server_done(1));
  // 64 MiB leaves ample room for what the sockets hold beyond the 8 MiB limit, yet is far below
  // the 256 MiB of a full transfer.
  EXPECT_LT(sent.load(), 64u * 1024 * 1024);

  auto session = api.patch_session("s", json::object());
  ASSERT_FALSE(session);
  // For an error status the size is not the complaint: the start of the body is quoted as usual,
  // the bracket and 799 characters of the chunk making up the 800. The reason phrase comes from
  // the code 500, not from the "Oops" that the server sent.
  EXPECT_EQ(session.error(), "zun.velto returned 500 Internal Server Error: [" + chunk.substr(0, 799) + kSuffix);
  ASSERT_TRUE(server_done(2));
  EXPECT_LT(sent.load(), 64u * 1024 * 1024);
}
