/*
 * Runs LiveDriver against a local HTTP server and compares each request byte for byte, then checks
 * how the answer is turned into a value or an error text. A service test queues a reply for one
 * method and target, makes the call and reads back what the server recorded. Loops clear that
 * record before each case, because the helper that fetches it expects exactly one request. Two
 * tests at the end do without the server: one points the driver at a port that refuses
 * connections, the other compares the driver's local operations with the free functions of the
 * same names.
 */
#include "driver/live_driver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "driver/local_work.h"

namespace zun::supervisor {
namespace {
using namespace zun::driver;

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::HttpServer;
using test::RecordedRequest;
using test::Reply;

// Follows an error body that was cut; the 409 case below expects it after the first 800
// characters.
const std::string kSuffix = "\n\n[Report truncated by zun.velto]";

// The title holds double quotes and a check mark outside ASCII, so the request bodies show that
// quotes are escaped while UTF-8 bytes go out as they are.
ClaimedIssue sample_issue() {
  return ClaimedIssue{"i-1", "acme/web", 42, "Fix \"the\" header \xE2\x9C\x93", "", "https://github.com/acme/web/issues/42",
                      "main"};
}

class LiveDriverService : public ::testing::Test {
 protected:
  HttpServer server;
  // The base URL ends in a slash and the expected targets start with one, so a join that doubled
  // the slash would fail every target check.
  LiveDriver driver{ApiClient(server.base_url() + "/", "zun_live_key")};

  // A wrong count is recorded as a failure without ending the test. With no request at all an
  // empty one is returned, since front() must not be called on an empty vector.
  RecordedRequest only_request() {
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  // Method, target, the authorisation and the exact body bytes; a body comes with its
  // JSON content type, and only POSTs carry an idempotency key.
  static void expect_request(const RecordedRequest& r, const std::string& method, const std::string& target,
                             const std::optional<std::string>& body) {
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.header("Authorization"), "Bearer zun_live_key");
    // The value check above cannot tell whether the header was sent twice, so the count is checked
    // as well.
    EXPECT_EQ(r.header_count("Authorization"), 1u);
    if (body) {
      EXPECT_EQ(r.body, *body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    }
    if (method != "POST") {
      EXPECT_EQ(r.header("Idempotency-Key"), std::nullopt);
    } else {
      EXPECT_TRUE(r.header("Idempotency-Key").has_value());
    }
  }
};

TEST_F(LiveDriverService, ClaimNext) {
  const std::string issue_json =
      R"({"issue_id":"i-1","repo":"acme/web","number":42,"title":"Fix \"the\" header ✓","body":"",)"
      R"("url":"https://github.com/acme/web/issues/42","default_branch":"main","extra":[1]})";
  // A success without an issue is a valid outcome, so a null issue alone does not mean failure; a
  // filled error_prefix does.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<ClaimedIssue> issue;  // expected result when it succeeds
    std::string error_prefix;           // when not empty, the expected error's start
  };
  // An empty object and a null issue both mean there is nothing to claim, and the unknown field
  // "extra" is ignored. A null body or the number -4 is well-formed JSON but has the wrong type
  // for its field, and it is reported with the same invalid JSON text as unreadable input.
  const Case cases[] = {
      {"empty object", "{}", std::nullopt, ""},
      {"issue null", R"({"issue":null})", std::nullopt, ""},
      {"an issue", R"({"issue":)" + issue_json + "}", sample_issue(), ""},
      {"an issue, white space around", " \n{\"issue\":" + issue_json + "}\n", sample_issue(), ""},
      {"body null", R"({"issue":{"issue_id":"i-1","repo":"acme/web","number":42,"title":"t","body":null,)"
                    R"("url":"u","default_branch":"main"}})",
       std::nullopt, "zun.velto returned invalid JSON: "},
      {"negative number", R"({"issue":{"issue_id":"i-1","repo":"acme/web","number":-4,"title":"t","body":"",)"
                          R"("url":"u","default_branch":"main"}})",
       std::nullopt, "zun.velto returned invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    // The session id "sess 1/a" must stay one path segment: the space becomes %20 and the slash
    // %2F. Unescaped, the slash would split the id and lead to another target.
    server.queue("POST /v1/zun-sessions/sess%201%2Fa/claim-next", Reply::json(200, c.answer));
    const auto result = driver.claim_next("sess 1/a");
    // This POST carries no body and so no content type, yet it still needs an idempotency key.
    expect_request(only_request(), "POST", "/v1/zun-sessions/sess%201%2Fa/claim-next", std::nullopt);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.issue);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    }
  }
}

TEST_F(LiveDriverService, StopRequested) {
  struct Case {
    std::string answer;
    std::optional<bool> stop;  // nullopt: an invalid JSON error
  };
  // What counts is whether stop_requested_at is present and not null; its text is not read as a
  // date, so "whatever" also means stop. A bare null answer means no stop, while an array or an
  // empty body is an error.
  const Case cases[] = {
      {"null", false},
      {R"({"stop_requested_at":null})", false},
      {R"({"id":"x"})", false},
      {R"({"id":"x","stop_requested_at":"2024-07-01T10:00:00Z"})", true},
      {R"({"stop_requested_at":"whatever"})", true},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    server.clear_requests();
    server.queue("GET /v1/zun-sessions/active", Reply::json(200, c.answer));
    const auto result = driver.stop_requested();
    expect_request(only_request(), "GET", "/v1/zun-sessions/active", std::nullopt);
    if (c.stop) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.stop);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with("zun.velto returned invalid JSON: ")) << result.error();
    }
  }
}

TEST_F(LiveDriverService, CreateRunLabelsTheAgentAndRepeatsTheIdempotencyKey) {
  // The label depends on an exact, case-sensitive match with "claude"; "Claude" and the empty text
  // both end up as Codex.
  const std::pair<std::string, std::string> labels[] = {
      {"claude", "Claude Code"}, {"codex", "Codex"}, {"Claude", "Codex"}, {"", "Codex"}};
  for (const auto& [agent, label] : labels) {
    SCOPED_TRACE(agent);
    server.clear_requests();
    // One reply is queued for each of the two calls. The first is 201 and the second 200 with
    // fewer fields, so both statuses must count as success and the id is the one field needed.
    server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-7","status":"running"})"));
    server.queue("POST /v1/runs", Reply::json(200, R"({"id":"run-7"})"));
    const auto first = driver.create_run("sess-1", sample_issue(), agent);
    const auto second = driver.create_run("sess-1", sample_issue(), agent);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*first, "run-7");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The expected keys are in alphabetical order because nlohmann::json sorts object keys by
    // default and dumps without spaces. A new field must be placed here by its name.
    const std::string body = R"({"agent":")" + label +
                             R"(","issue_id":"i-1","repo":"acme/web","status":"running","title":"Fix \"the\" header ✓"})";
    for (const RecordedRequest& r : requests) {
      expect_request(r, "POST", "/v1/runs", body);
      // The key is the session id and the issue id joined by a colon. A repeated call for the same
      // issue therefore sends the same key, and the agent plays no part in it.
      EXPECT_EQ(r.header("Idempotency-Key"), "sess-1:i-1");
      EXPECT_EQ(r.header_count("Idempotency-Key"), 1u);
    }
  }
}

TEST_F(LiveDriverService, CreateRunRefusedOrUnreadable) {
  // 1000 characters are longer than the error text keeps: the first 800 remain and the suffix
  // follows them.
  const std::string long_body(1000, 'c');
  server.queue("POST /v1/runs", Reply::text(409, long_body));
  const auto refused = driver.create_run("sess-1", sample_issue(), "claude");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "zun.velto returned 409 Conflict: " + std::string(800, 'c') + kSuffix);

  // The status says success, but the id is a number. It is refused instead of being turned into
  // the text "7".
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":7})"));
  const auto no_text_id = driver.create_run("sess-1", sample_issue(), "claude");
  ASSERT_FALSE(no_text_id);
  EXPECT_TRUE(no_text_id.error().starts_with("zun.velto returned invalid JSON: ")) << no_text_id.error();
}

TEST_F(LiveDriverService, PatchRunSendsTheBodyUnchanged) {
  struct Case {
    json body;
    std::string bytes;
  };
  // The last case lists status, report and progress in that order, but the bytes come out sorted.
  // The line break is escaped as \n and the ellipsis stays raw UTF-8.
  const Case cases[] = {
      {json::object(), "{}"},
      {json{{"progress", "Claude Code is working in an isolated worktree\xE2\x80\xA6"}},
       R"({"progress":"Claude Code is working in an isolated worktree…"})"},
      {json{{"status", "needs_input"}, {"report", "line\nnext"}, {"progress", "p"}},
       R"({"progress":"p","report":"line\nnext","status":"needs_input"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    server.clear_requests();
    server.queue("PATCH /v1/runs/run%2F9", Reply::json(200, R"({"ok":true})"));
    ASSERT_TRUE(driver.patch_run("run/9", c.body));
    expect_request(only_request(), "PATCH", "/v1/runs/run%2F9", c.bytes);
  }
  // A 204 answer has no body, and an empty text is not JSON. The call therefore fails even with a
  // success status, so a run update depends on the service answering with a document.
  server.queue("PATCH /v1/runs/run-1", Reply::empty(204));
  const auto no_body = driver.patch_run("run-1", json::object());
  ASSERT_FALSE(no_body);
  EXPECT_TRUE(no_body.error().starts_with("zun.velto returned invalid JSON: ")) << no_body.error();
}

TEST_F(LiveDriverService, PatchSession) {
  struct Case {
    json body;
    std::string bytes;
  };
  // A null must reach the service as null. Dropping the key would leave current_run_id out of the
  // update instead of clearing it.
  const Case cases[] = {
      {json{{"current_run_id", "run-1"}}, R"({"current_run_id":"run-1"})"},
      {json{{"status", "stopped"}, {"current_run_id", nullptr}}, R"({"current_run_id":null,"status":"stopped"})"},
      {json{{"needs_input_count", 0}, {"failed_count", 2}, {"current_run_id", nullptr}, {"completed_count", 1}},
       R"({"completed_count":1,"current_run_id":null,"failed_count":2,"needs_input_count":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    server.clear_requests();
    // A bare null is valid JSON and is enough of an answer here; the content is not used further
    // by this test.
    server.queue("PATCH /v1/zun-sessions/sess-1", Reply::json(200, "null"));
    ASSERT_TRUE(driver.patch_session("sess-1", c.body));
    expect_request(only_request(), "PATCH", "/v1/zun-sessions/sess-1", c.bytes);
  }
  // With an empty error body the message simply ends after the colon and space, without the
  // truncation suffix.
  server.queue("PATCH /v1/zun-sessions/sess-1", Reply::text(500, ""));
  const auto refused = driver.patch_session("sess-1", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "zun.velto returned 500 Internal Server Error: ");
}

TEST(LiveDriverUnreachable, EveryServiceOperationSaysSo) {
  // A port held by a socket that never listens: every connection is refused.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // Zeroing the address leaves the port at 0, which asks the system to pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket stays open until after the last check, so no other program can take the port and
  // start answering in the meantime.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Reads back the port the system picked; length must hold the buffer size before the call.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // sin_port is in network byte order, so it is converted before it is printed.
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  LiveDriver driver{ApiClient(base, "k")};
  const std::string prefix = "Could not reach zun.velto: ";
  // Each operation is called before the first assertion, so the checks below compare five separate
  // attempts on the same refused port.
  const auto claim = driver.claim_next("s");
  const auto stop = driver.stop_requested();
  const auto run = driver.create_run("s", sample_issue(), "codex");
  const auto patch_run = driver.patch_run("r", json::object());
  const auto patch_session = driver.patch_session("s", json::object());
  ASSERT_FALSE(claim);
  ASSERT_FALSE(stop);
  ASSERT_FALSE(run);
  ASSERT_FALSE(patch_run);
  ASSERT_FALSE(patch_session);
  for (const std::string& error : {claim.error(), stop.error(), run.error(), patch_run.error(), patch_session.error()})
    EXPECT_TRUE(error.starts_with(prefix)) << error;
  ::close(holder);
}

// The local operations hand over to the free functions unchanged.
TEST(LiveDriverLocalWork, DelegatesToTheLocalFunctions) {
  test::TempDir dir;
  // HOME, the config folder and PATH point into the temporary folder, so both sides of each
  // comparison see the same controlled surroundings instead of the user's own.
  test::ScopedEnv home("HOME", (dir / "home").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  test::ScopedEnv path("PATH", (dir / "empty-bin").string());
  fs::create_directories(dir / "empty-bin");
  LiveDriver driver{ApiClient("http://127.0.0.1:1", "k")};

  const auto checked = driver.preflight("codex");
  const auto checked_direct = preflight("codex");
  // The test does not say whether preflight succeeds here, only that both ways agree. The branch
  // below then compares values or errors, as reading the wrong one of the two is not allowed.
  ASSERT_EQ(checked.has_value(), checked_direct.has_value());
  if (checked) {
    EXPECT_EQ(checked->program, checked_direct->program);
    EXPECT_EQ(checked->path, checked_direct->path);
  } else {
    EXPECT_EQ(checked.error(), checked_direct.error());
  }

  const fs::path checkout = dir / "no-checkout";
  const fs::path worktree = dir / "worktree";
  // The checkout folder is not created, so no real repository is touched. The two results are
  // compared whole, whichever outcome they hold.
  EXPECT_EQ(driver.prepare_worktree(checkout, worktree, "zun/s/a-b-issue-1", "main"),
            prepare_worktree(checkout, worktree, "zun/s/a-b-issue-1", "main"));

  // Names a program that is not in the empty folder, so the run fails at the start and no agent is
  // launched.
  const AgentCommand missing{dir / "empty-bin" / "codex", (dir / "empty-bin").string()};
  const auto via_driver = driver.run_agent("codex", missing, worktree, sample_issue());
  const auto direct = run_agent("codex", missing, worktree, sample_issue());
  ASSERT_FALSE(via_driver);
  ASSERT_FALSE(direct);
  EXPECT_EQ(via_driver.error(), direct.error());

  // The free function takes the client as an argument while the driver uses the one it was built
  // with. Both get the same address and key, so that the error texts can be equal.
  ApiClient api("http://127.0.0.1:1", "k");
  const auto finalized = driver.finalize_success("s", sample_issue(), checkout, worktree, "b", "DONE");
  const auto finalized_direct = finalize_success(api, "s", sample_issue(), checkout, worktree, "b", "DONE");
  ASSERT_FALSE(finalized);
  ASSERT_FALSE(finalized_direct);
  EXPECT_EQ(finalized.error(), finalized_direct.error());
}

}  // namespace
}  // namespace zun::supervisor
