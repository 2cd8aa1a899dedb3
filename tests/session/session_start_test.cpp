// Starting sessions on their worker thread and recovering interrupted ones, with a
// real local HTTP server as the service and fake agents on PATH.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fixtures/machine_words.h"
#include "fixtures/fake_agent.h"
#include "fixtures/http_server.h"
#include "fixtures/pipe_guard.h"
#include "fixtures/raw_http_server.h"
#include "fixtures/temp_dir.h"
#include "driver/preflight.h"
#include "session/session_start.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"

namespace zun::supervisor {
namespace {
using namespace zun::session;
using namespace zun::driver;

namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;
using test::TempDir;

// Recovery puts this text in place of the interrupted session's message. marked_failed() compares
// it whole, so the two wordings must change together.
constexpr const char* kInterrupted =
    "The previous app process ended during ZUN work, so the queue stopped safely. Any unfinished worktree was "
    "preserved.";

// Waits until the session worker has let go of the shared snapshot (its last act).
// The bound only keeps a broken test from hanging.
bool wait_for_worker_end(const SupervisorState& state) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The state holds one reference itself; one more belongs to a worker that has not finished.
  while (state.shared().use_count() > 1) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Joins method, target and body with single spaces. A request without a body therefore ends in a
// space, as in "POST /v1/zun-sessions/S1/claim-next ", and the expected lines below keep it.
std::string request_line(const test::RecordedRequest& request) {
  return request.method + " " + request.target + " " + request.body;
}

// Keeps the order in which the server lists its requests, so comparing the whole vector checks
// sequence and count as well as content.
std::vector<std::string> request_lines(const HttpServer& server) {
  std::vector<std::string> lines;
  for (const auto& request : server.requests()) lines.push_back(request_line(request));
  return lines;
}

// Gives each test its own data folder, HTTP service and PATH. Tests that need a real worker thread
// call session::start and then wait_for_worker_end; those that need a fixed moment pass a
// HeldLauncher to start_session and run the body themselves, or not at all.
class SessionStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker's preflight reads PATH from this process: offer the fake agent and git.
    auto git = find_program(std::getenv("PATH") ? std::getenv("PATH") : "", "git", std::nullopt);
    // A fatal failure in SetUp keeps the test body from running, so the dereference of git below
    // is reached only with a value.
    ASSERT_TRUE(git.has_value());
    // The script passes the help and sign-in checks at once. Other calls exit with 1, so it cannot
    // carry out an issue.
    test::write_script(bin / "claude",
                       "case \"$1\" in --help) printf '%s' " + test::sh_quote(test::full_help_text("claude")) +
                           "; exit 0;; auth) exit 0;; esac\nexit 1\n");
    // Set after git was looked up on the real PATH. The pointer lets the override be made this
    // late and still last until the fixture is destroyed.
    path_override = std::make_unique<test::ScopedEnv>("PATH", bin.native() + ":" + git->parent_path().native());
    // Requests without a queued reply are answered with 200 and an empty object, so a test queues
    // only the answers it depends on.
    server.set_default_reply(Reply::json(200, "{}"));
  }

  // No workspaces are set, so a claimed issue fails for want of a checkout unless the test adds
  // one.
  StartSupervisorInput input(const std::string& agent = "claude") const {
    StartSupervisorInput in;
    in.session_id = "S1";
    in.agent = agent;
    in.api_url = server.base_url();
    in.api_key = "key-1";
    in.state_dir = data.path().native();
    return in;
  }

  fs::path recovery_file() const { return data / kRecoveryFileName; }

  TempDir data;
  TempDir tools;
  // Built from tools, so it has to be declared after it.
  const fs::path bin = tools / "bin";
  HttpServer server;
  std::unique_ptr<test::ScopedEnv> path_override;
};

// A launcher that keeps the worker body for the test to run when it wants.
struct HeldLauncher {
  // Stays empty until a start reaches the launcher, which lets tests tell a refused start from an
  // accepted one.
  std::function<void()> body;
  // The returned launcher writes through this pointer, so the HeldLauncher must stay alive and in
  // place while the launcher can be called. It answers success, and start_session goes on as if a
  // thread were running.
  WorkerLauncher launcher() {
    return [this](std::function<void()> b) -> Status {
      body = std::move(b);
      return {};
    };
  }
};

// Input is checked before anything is installed: a refusal calls no launcher, writes no recovery
// file and leaves the snapshot at its default.
TEST_F(SessionStart, RefusedStartsChangeNothing) {
  struct Case {
    const char* name;
    std::string agent;
    std::string session_id;
    std::string api_key;
    const char* expected;
  };
  // The agent must match exactly, without trimming or folding of case. An identity made of blanks
  // counts as missing, the ideographic space U+3000 included. The last case has both faults and
  // fixes the order: the agent is judged first.
  const Case cases[] = {
      {"capitalised agent", "Claude", "S1", "k", "Choose Claude Code or Codex."},
      {"agent with a space", " claude", "S1", "k", "Choose Claude Code or Codex."},
      {"empty agent", "", "S1", "k", "Choose Claude Code or Codex."},
      {"blank session id", "claude", "  ", "k", "The ZUN session is missing its reporting identity."},
      {"empty session id", "codex", "", "k", "The ZUN session is missing its reporting identity."},
      {"blank key (unicode space)", "claude", "S1", "\u3000\t", "The ZUN session is missing its reporting identity."},
      {"bad agent reported before blank session", "CODEX", " ", "k", "Choose Claude Code or Codex."},
  };
  // One state serves all cases, so something left behind by one refusal would show in the next.
  SupervisorState state;
  for (const auto& c : cases) {
    StartSupervisorInput in = input(c.agent);
    in.session_id = c.session_id;
    in.api_key = c.api_key;
    auto result = start_session(state, in, [&](std::function<void()>) -> Status {
      ADD_FAILURE() << "worker started";
      return {};
    });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(*state.inspect(), SupervisorSnapshot{}) << c.name;
    EXPECT_FALSE(fs::exists(recovery_file())) << c.name;
  }
}

TEST_F(SessionStart, InstallsARunningSnapshotAndGuardsAgainstASecondSession) {
  SupervisorState state;
  HeldLauncher first;
  auto started = start_session(state, input("codex"), first.launcher());
  ASSERT_TRUE(started.has_value()) << started.error();
  // The body is kept but not run, so the checks below see the snapshot exactly as start_session
  // installed it.
  ASSERT_TRUE(first.body);

  // Fields not set here keep their defaults, so the comparison also requires zero counters, no
  // items and no current issue.
  SupervisorSnapshot expected;
  expected.phase = "running";
  expected.session_id = "S1";
  expected.message = "Starting Codex\u2026";
  EXPECT_EQ(*started, expected);
  EXPECT_EQ(*state.inspect(), expected);
  const std::string file = test::read_file(recovery_file());
  EXPECT_EQ(file, to_pretty_json(expected));

  HeldLauncher second;
  StartSupervisorInput other = input("claude");
  other.session_id = "S2";
  // Same state but another session id and agent: the guard is about a session running at all, not
  // about the same one being started twice.
  auto refused = start_session(state, other, second.launcher());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), test::on_this_machine("An ZUN session is already running on this Mac."));
  EXPECT_FALSE(second.body);
  EXPECT_EQ(*state.inspect(), expected);
  EXPECT_EQ(test::read_file(recovery_file()), file);

  // The first session's worker: there is no codex on PATH, so preflight ends it.
  first.body();
  // Destroying the function also destroys what it captured, so nothing of the ended worker is kept
  // until the end of the test.
  first.body = nullptr;
  EXPECT_EQ(state.inspect()->phase, "failed");
  EXPECT_EQ(state.inspect()->message, "Codex is not installed or is not on the app's PATH.");
  // Preflight fails before a claim, so the session's end is the only request. nlohmann::json sorts
  // object keys, which puts current_run_id before status and makes the text comparable.
  EXPECT_EQ(request_lines(server),
            std::vector<std::string>{R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"failed"})"});
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer key-1");
}

// " S1 " is accepted because it is not blank, and it is neither trimmed nor altered. The refused "
// " in the table above is the other side of that rule.
TEST_F(SessionStart, SessionIdIsKeptAsSent) {
  SupervisorState state;
  HeldLauncher held;
  StartSupervisorInput in = input("claude");
  in.session_id = " S1 ";
  auto started = start_session(state, in, held.launcher());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->session_id, " S1 ");
  EXPECT_EQ(started->message, "Starting Claude Code\u2026");
}

// A launcher may refuse by answer or by exception, and both must leave the same error, snapshot,
// file and request.
TEST_F(SessionStart, ThreadThatCannotBeCreatedPutsThePhaseBackToFailed) {
  // The refusal as the launchers answer it, and as an exception a launcher let out.
  const struct {
    const char* name;
    WorkerLauncher launch;
  } cases[] = {
      {"refusal answered",
       [](std::function<void()>) -> Status { return fail("Resource temporarily unavailable"); }},
      {"refusal thrown",
       [](std::function<void()>) -> Status {
         // This errc is EAGAIN, whose system text is the one the first case answers, so a single
         // expected message fits both.
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases; without this the second would also see the first one's
    // request.
    server.clear_requests();
    SupervisorState state;
    auto result = start_session(state, input(), c.launch);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Could not start the ZUN session worker: Resource temporarily unavailable");
    // The service learns of it as from a worker that failed.
    ASSERT_EQ(request_lines(server),
              std::vector<std::string>{R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"failed"})"});
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer key-1");
    const SupervisorSnapshot now = *state.inspect();
    EXPECT_EQ(now.phase, "failed");
    // The caller's error and the message on screen are the same text.
    EXPECT_EQ(now.message, result.error());
    EXPECT_EQ(now.session_id, "S1");
    EXPECT_EQ(test::read_file(recovery_file()), to_pretty_json(now));

    // Nothing is left "running", the data-folder lock included: the next start is accepted.
    HeldLauncher held;
    EXPECT_TRUE(start_session(state, input(), held.launcher()).has_value());
  }
}

TEST_F(SessionStart, WorkerEndsAFailingSessionAtTheServiceAndOnScreen) {
  // The first claimed repository has no checkout (empty workspaces).
  server.queue("POST /v1/zun-sessions/S1/claim-next",
               Reply::json(200, R"({"issue":{"issue_id":"iss_1","repo":"acme/web","number":1,"title":"Fix it",)"
                                R"("body":"","url":"https://github.com/acme/web/issues/1","default_branch":"main"}})"));
  // The id answered here comes back in the later requests, in the body that sets current_run_id
  // and in the path /v1/runs/run-1.
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));

  SupervisorState state;
  auto started = session::start(state, input("claude"));
  ASSERT_TRUE(started.has_value()) << started.error();
  // The answer is the snapshot as it was installed, so it says "Starting" however far the worker
  // thread has got meanwhile.
  EXPECT_EQ(started->message, "Starting Claude Code\u2026");
  ASSERT_TRUE(wait_for_worker_end(state));

  // One text serves as the run's report and as the session's message. It has no character that
  // JSON would escape, so it can be joined into the expected body as it is.
  const std::string message = test::on_this_machine("acme/web became ready, but this Mac has no checkout configured for it.");
  // The order matters: the session is pointed at its run once that exists, the run is ended first,
  // and the session last, with its current run cleared.
  EXPECT_EQ(request_lines(server),
            (std::vector<std::string>{
                "POST /v1/zun-sessions/S1/claim-next ",
                R"(POST /v1/runs {"agent":"Claude Code","issue_id":"iss_1","repo":"acme/web","status":"running","title":"Fix it"})",
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":"run-1"})",
                R"(PATCH /v1/runs/run-1 {"report":")" + message + R"(","status":"failed"})",
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"failed"})",
            }));
  const SupervisorSnapshot final_snapshot = *state.inspect();
  EXPECT_EQ(final_snapshot.phase, "failed");
  EXPECT_EQ(final_snapshot.message, message);
  // The issue is no longer current, yet it stays in the items as failed.
  EXPECT_EQ(final_snapshot.current_issue, std::nullopt);
  ASSERT_EQ(final_snapshot.items.size(), 1u);
  EXPECT_EQ(final_snapshot.items[0].status, SessionItemStatus::Failed);
  EXPECT_EQ(test::read_file(recovery_file()), to_pretty_json(final_snapshot));

  // A new start after the finished session begins from a clean snapshot.
  HeldLauncher held;
  // Uses the same state and data folder, so the start succeeds only if the first worker has let go
  // of both.
  auto restarted = start_session(state, input("codex"), held.launcher());
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_TRUE(restarted->items.empty());
  EXPECT_EQ(restarted->completed_count + restarted->failed_count + restarted->needs_input_count, 0u);
  EXPECT_EQ(restarted->phase, "running");
  // The file must start afresh too, or a later recovery would read the finished session instead of
  // this one.
  EXPECT_EQ(parse_snapshot(test::read_file(recovery_file()))->phase, "running");
}

// Works one issue up to its agent run, which throws what `thrower` throws.
class ThrowingDriver final : public SessionDriver {
 public:
  explicit ThrowingDriver(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
  // Succeeds without looking at PATH, so the session surely gets as far as the agent run.
  Result<AgentCommand> preflight(const std::string&) override { return AgentCommand{"/bin/true", "/bin"}; }
  // Hands out one issue and then reports an empty queue, so a session that swallowed the exception
  // would end normally instead of claiming for ever.
  Result<std::optional<ClaimedIssue>> claim_next(const std::string&) override {
    if (claimed_) return std::optional<ClaimedIssue>();
    claimed_ = true;
    return std::optional<ClaimedIssue>(ClaimedIssue{"iss_1", "acme/web", 1, "Fix it", "", "https://i/1", "main"});
  }
  Result<bool> stop_requested() override { return false; }
  Result<std::string> create_run(const std::string&, const ClaimedIssue&, const std::string&) override {
    return std::string("run-1");
  }
  Status patch_run(const std::string&, const nlohmann::json&) override { return {}; }
  // Session updates are recorded as the id and the JSON body, because the test must see that the
  // end is reported through this driver and not only over HTTP.
  Status patch_session(const std::string& id, const nlohmann::json& body) override {
    session_updates.push_back(id + " " + body.dump());
    return {};
  }
  // Reports success without touching the disk, so the checkout named by the test need not exist.
  Status prepare_worktree(const fs::path&, const fs::path&, const std::string&, const std::string&) override {
    return {};
  }
  Result<AgentOutcome> run_agent(const std::string&, const AgentCommand&, const fs::path&,
                                 const ClaimedIssue&) override {
    // Expected to throw. The return below satisfies the signature and is reached only if a thrower
    // comes back.
    thrower_();
    return fail("not reached");
  }
  Result<FinalizedWork> finalize_success(const std::string&, const ClaimedIssue&, const fs::path&, const fs::path&,
                                         const std::string&, const std::string&) override {
    return fail("not reached");
  }

  std::vector<std::string> session_updates;

 private:
  std::function<void()> thrower_;
  bool claimed_ = false;
};

// An exception out of the driver must not leave the session "running": it becomes a message, the
// current issue is cleared, and the item in work is marked failed, in memory and on disk.
TEST_F(SessionStart, AnUnexpectedExceptionEndsTheSessionAndItsItemFailed) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  // An exception derived from std::exception adds its what() to the message. The thrown int has no
  // text, so it gets a fixed sentence.
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("disk on fire"); },
       "The ZUN session stopped on an internal error: disk on fire"},
      {"anything else", [] { throw 42; }, "The ZUN session stopped on an unknown internal error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    StartSupervisorInput in = input("claude");
    // Without a checkout for this repository the issue would fail before run_agent, and nothing
    // would be thrown.
    in.workspaces["acme/web"] = (tools / "checkout").native();
    // State and launcher are made anew in each pass. When they go, the held body goes with all it
    // captured, so the next case can start in the same data folder.
    SupervisorState state;
    HeldLauncher held;
    ASSERT_TRUE(start_session(state, in, held.launcher()).has_value());
    ThrowingDriver driver(c.thrower);
    // start_session has only installed the running snapshot; its held body is never run. The
    // session is worked here instead, on this thread and over the same shared snapshot, with the
    // throwing driver in place of the real one.
    work_session(driver, in, *state.shared());

    const SupervisorSnapshot now = *state.inspect();
    EXPECT_EQ(now.phase, "failed");
    EXPECT_EQ(now.message, c.message);
    EXPECT_EQ(now.current_issue, std::nullopt);
    ASSERT_EQ(now.items.size(), 1u);
    EXPECT_EQ(now.items[0].status, SessionItemStatus::Failed);
    EXPECT_EQ(test::read_file(recovery_file()), to_pretty_json(now));
    // The session's end goes through its own driver.
    ASSERT_FALSE(driver.session_updates.empty());
    // Earlier updates, such as the one naming the current run, may come before it, so only the
    // last is compared.
    EXPECT_EQ(driver.session_updates.back(), R"(S1 {"current_run_id":null,"status":"failed"})");
  }
}

TEST_F(SessionStart, OneDataFolderRunsOneSessionAtATime) {
  // Two supervisors over one data folder, as the app and zun-velto-cli would be.
  SupervisorState first;
  HeldLauncher running;
  auto started = start_session(first, input("claude"), running.launcher());
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string file_before = test::read_file(recovery_file());

  // This state has no session of its own, so its refusal must come from the data folder and not
  // from the snapshot in memory.
  SupervisorState second;
  HeldLauncher never;
  StartSupervisorInput other = input("codex");
  other.session_id = "S2";
  auto refused = start_session(second, other, never.launcher());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), test::on_this_machine("An ZUN session is already running on this Mac."));
  EXPECT_FALSE(never.body);
  // The refused supervisor must not show the other one's session as its own.
  EXPECT_EQ(*second.inspect(), SupervisorSnapshot{});
  EXPECT_EQ(test::read_file(recovery_file()), file_before);

  // Recovery elsewhere leaves the running session's file alone and tells nobody.
  auto recovered = session::recover(second, data.path(), server.base_url(), "k");
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), test::on_this_machine("An ZUN session is already running on this Mac."));
  EXPECT_EQ(test::read_file(recovery_file()), file_before);
  // Neither the refused start nor the refused recovery may reach the service. The first worker has
  // not run yet, so the count is exactly zero.
  EXPECT_EQ(server.request_count(), 0u);

  // The lock goes with the worker: once it has ended, the folder is free again.
  running.body();
  // The held function is the last owner of what the worker captured; dropping it stands for the
  // end of a real worker thread.
  running.body = nullptr;
  // How the first session ended does not matter here, only that it is over.
  EXPECT_NE(first.inspect()->phase, "running");
  auto next = start_session(second, other, never.launcher());
  EXPECT_TRUE(next.has_value()) << next.error();
}

TEST_F(SessionStart, UnreachableServiceStillEndsTheSessionFailed) {
  std::string dead_url;
  {
    // The server lives just long enough to give a real local address. After this scope nothing
    // listens there, so requests to it fail to connect.
    HttpServer gone;
    dead_url = gone.base_url();
  }
  StartSupervisorInput in = input("claude");
  in.api_url = dead_url;
  in.service_wait_minutes = 0;  // no wait for the service: the first failure ends it
  SupervisorState state;
  ASSERT_TRUE(session::start(state, in).has_value());
  ASSERT_TRUE(wait_for_worker_end(state));
  const SupervisorSnapshot now = *state.inspect();
  EXPECT_EQ(now.phase, "failed");
  ASSERT_TRUE(now.message.has_value());
  // Only the beginning is compared, because the rest is the network error's own wording.
  EXPECT_TRUE(now.message->starts_with("Could not reach zun.velto: ")) << *now.message;
}

TEST_F(SessionStart, WithoutAWaitARequestWhoseConnectionClosesUnansweredIsNeverSentAgain) {
  // The second request of the session (the run creation) is read, then its connection
  // is closed without an answer; everything else is answered on a kept-alive connection.
  // The HTTP layer itself never sends a request twice.
  const std::string claim =
      R"({"issue":{"issue_id":"iss_1","repo":"acme/web","number":1,"title":"Fix it",)"
      R"("body":"","url":"https://github.com/acme/web/issues/1","default_branch":"main"}})";
  // Requests are counted from 0: index 0 is the claim, index 1 the run creation that gets no
  // answer, and index 2 the session's end.
  test::RawHttpServer raw([&](const test::RawRequest& request, int fd) {
    if (request.index == 1) return test::AfterAnswer::Close;
    const bool is_claim = request.request_line.starts_with("POST /v1/zun-sessions/S1/claim-next ");
    test::RawHttpServer::write_all(fd, test::RawHttpServer::answer(200, is_claim ? claim : R"({"id":"run-1"})"));
    return test::AfterAnswer::KeepOpen;
  });
  StartSupervisorInput in = input("claude");
  in.api_url = raw.base_url();
  // With no waiting time the first lost answer ends the session, which is why the run creation
  // appears once below.
  in.service_wait_minutes = 0;
  SupervisorState state;
  ASSERT_TRUE(session::start(state, in).has_value());
  ASSERT_TRUE(wait_for_worker_end(state));

  std::vector<std::string> lines;
  // The raw request line still carries the protocol version, unlike the lines made by
  // request_line().
  for (const auto& request : raw.requests()) lines.push_back(request.request_line + " " + request.body);
  // No run is patched, because its id was in the answer that never came. Only the session can be
  // ended.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "POST /v1/zun-sessions/S1/claim-next HTTP/1.1 ",
                       R"(POST /v1/runs HTTP/1.1 {"agent":"Claude Code","issue_id":"iss_1","repo":"acme/web","status":"running","title":"Fix it"})",
                       R"(PATCH /v1/zun-sessions/S1 HTTP/1.1 {"current_run_id":null,"status":"failed"})",
                   }));
  const SupervisorSnapshot now = *state.inspect();
  EXPECT_EQ(now.phase, "failed");
  ASSERT_TRUE(now.message.has_value());
  EXPECT_TRUE(now.message->starts_with("Could not reach zun.velto: ")) << *now.message;
}

TEST_F(SessionStart, ARequestLeftUnansweredIsSentAgainWithTheSameKey) {
  // Shortens the pause before a repeated request, so the test does not sit through the usual one.
  test::ScopedEnv quick("ZUN_VELTO_SERVICE_RETRY_MS", "1");
  const std::string claim =
      R"({"issue":{"issue_id":"iss_1","repo":"acme/web","number":1,"title":"Fix it",)"
      R"("body":"","url":"https://github.com/acme/web/issues/1","default_branch":"main"}})";
  test::RawHttpServer raw([&](const test::RawRequest& request, int fd) {
    // The run creation's first try gets no answer.
    if (request.index == 1) return test::AfterAnswer::Close;
    const bool is_claim = request.request_line.starts_with("POST /v1/zun-sessions/S1/claim-next ");
    test::RawHttpServer::write_all(fd, test::RawHttpServer::answer(200, is_claim ? claim : R"({"id":"run-1"})"));
    return test::AfterAnswer::KeepOpen;
  });
  // service_wait_minutes keeps its default here, unlike in the test before, and that is what
  // allows the second try.
  StartSupervisorInput in = input("claude");
  in.api_url = raw.base_url();
  SupervisorState state;
  ASSERT_TRUE(session::start(state, in).has_value());
  ASSERT_TRUE(wait_for_worker_end(state));

  // The run creation must appear twice with the key S1:iss_1, session and issue together, so a
  // service that did receive the first try can recognise the second. The claim's key carries a
  // number instead, as no issue is known yet.
  std::vector<std::string> lines;
  for (const auto& request : raw.requests()) {
    // Stays empty for a request without the header, so the expected PATCH lines end in a space.
    std::string key;
    for (const auto& [name, value] : request.headers)
      if (name == "Idempotency-Key") key = value;
    // Cuts at the last space to drop the protocol version: "POST /v1/runs HTTP/1.1" becomes "POST
    // /v1/runs".
    lines.push_back(request.request_line.substr(0, request.request_line.rfind(' ')) + " " + key);
  }
  // The issue has no checkout here, so it fails; the session's end follows.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "POST /v1/zun-sessions/S1/claim-next S1:claim:1",
                       "POST /v1/runs S1:iss_1",
                       "POST /v1/runs S1:iss_1",
                       "PATCH /v1/zun-sessions/S1 ",
                       "PATCH /v1/runs/run-1 ",
                       "PATCH /v1/zun-sessions/S1 ",
                   }));
  EXPECT_EQ(state.inspect()->phase, "failed");
  EXPECT_EQ(state.inspect()->message, test::on_this_machine("acme/web became ready, but this Mac has no checkout configured for it."));
}

TEST_F(SessionStart, FinalUpdatesThatGetNoAnswerAreKeptUntilTheNextStartDeliversThem) {
  const std::string claim =
      R"({"issue":{"issue_id":"iss_1","repo":"acme/web","number":1,"title":"Fix it",)"
      R"("body":"","url":"https://github.com/acme/web/issues/1","default_branch":"main"}})";
  // Everything up to the run's final status is answered; from there the service is gone.
  test::RawHttpServer raw([&](const test::RawRequest& request, int fd) {
    // Indexes 0 to 2 are the claim, the run creation and the update naming the current run. Index
    // 3, the run's final status, and index 4, the session's end, find the connection closed.
    if (request.index >= 3) return test::AfterAnswer::Close;
    const bool is_claim = request.request_line.starts_with("POST /v1/zun-sessions/S1/claim-next ");
    test::RawHttpServer::write_all(fd, test::RawHttpServer::answer(200, is_claim ? claim : R"({"id":"run-1"})"));
    return test::AfterAnswer::KeepOpen;
  });
  StartSupervisorInput in = input("claude");
  in.api_url = raw.base_url();
  // The final updates are given up after their first failure and go to the journal instead of
  // being tried for minutes.
  in.service_wait_minutes = 0;
  {
    SupervisorState state;
    ASSERT_TRUE(session::start(state, in).has_value());
    ASSERT_TRUE(wait_for_worker_end(state));
    EXPECT_EQ(state.inspect()->phase, "failed");
  }
  // The journal is named after the session that ended, so the next session, S2, has to find a file
  // that is not its own.
  const fs::path journal = data / "history" / "S1.json";
  auto kept = nlohmann::json::parse(test::read_file(journal));
  // Both updates are kept in the order they were to be sent, the run before its session.
  ASSERT_EQ(kept["undelivered"].size(), 2u) << kept.dump(2);
  EXPECT_EQ(kept["undelivered"][0]["kind"], "run");
  EXPECT_EQ(kept["undelivered"][0]["id"], "run-1");
  EXPECT_EQ(kept["undelivered"][0]["issueId"], "iss_1");
  EXPECT_EQ(kept["undelivered"][0]["body"]["status"], "failed");
  EXPECT_EQ(kept["undelivered"][1]["kind"], "session");
  // Compared as JSON values, so the order of keys in the file does not matter here.
  EXPECT_EQ(kept["undelivered"][1]["body"], (nlohmann::json{{"current_run_id", nullptr}, {"status", "failed"}}));

  // The next session's start delivers them, once, before it claims.
  StartSupervisorInput next = input("claude");
  // input() points at the fixture's own server, not at the raw one: kept updates go to the service
  // address of the session that delivers them.
  next.session_id = "S2";
  SupervisorState state;
  ASSERT_TRUE(session::start(state, next).has_value());
  ASSERT_TRUE(wait_for_worker_end(state));
  const auto lines = request_lines(server);
  // S2 goes on after its claim and may send more, so only the first three lines are fixed.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], test::on_this_machine(R"(PATCH /v1/runs/run-1 {"report":"acme/web became ready, but this Mac has no checkout configured for it.","status":"failed"})"));
  EXPECT_EQ(lines[1], R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"failed"})");
  EXPECT_EQ(lines[2], "POST /v1/zun-sessions/S2/claim-next ");
  // The journal itself stays; only the list of undelivered updates is removed, so a later start
  // has nothing to send twice.
  EXPECT_FALSE(nlohmann::json::parse(test::read_file(journal)).contains("undelivered"));
}

// ---- recover -----------------------------------------------------------------

class Recover : public ::testing::Test {
 protected:
  // A session cut off in the middle of its third issue: one item done, one failed and one running,
  // with counters that agree with the first two. Passing nullopt gives a session the service
  // cannot be told about.
  static SupervisorSnapshot interrupted(std::optional<std::string> session_id = "S9") {
    SupervisorSnapshot s;
    s.phase = "running";
    s.session_id = std::move(session_id);
    s.current_issue = "iss_3";
    s.completed_count = 1;
    s.failed_count = 1;
    s.message = "Claude Code is working on iss_3";
    s.items = {
        {"iss_1", "One", SessionItemStatus::Done, "https://i/1", "https://p/1"},
        {"iss_2", "Two", SessionItemStatus::Failed, "https://i/2", std::nullopt},
        {"iss_3", "Three", SessionItemStatus::Running, "https://i/3", std::nullopt},
    };
    return s;
  }

  // What recovery should make of interrupted(). Item 2 is the running one there, so the index
  // depends on that list. The counters and the finished items stay as they were.
  static SupervisorSnapshot marked_failed(SupervisorSnapshot s) {
    s.phase = "failed";
    s.current_issue.reset();
    s.message = kInterrupted;
    s.items[2].status = SessionItemStatus::Failed;
    return s;
  }

  // Every test's service accepts updates by default; failures are queued where they are wanted.
  void SetUp() override { server.set_default_reply(Reply::json(200, "{}")); }

  fs::path file() const { return data / kRecoveryFileName; }

  TempDir data;
  HttpServer server;
};

// Having nothing to recover is a success, and looking for the file must not create it.
TEST_F(Recover, WithoutAFileAnswersTheCurrentSnapshot) {
  SupervisorState state;
  auto result = session::recover(state, data.path(), server.base_url(), "k");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, SupervisorSnapshot{});
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Recover, FinishedSessionIsShownAgainAndTheFileLeftAsItWas) {
  // Not the writer's own format: proves the file is not rewritten.
  const std::string bytes =
      R"({"note":"x","phase":"done","sessionId":"S8","currentIssue":null,"completedCount":2,"failedCount":0,)"
      R"("needsInputCount":0,"message":"The ready queue is empty.","items":[]})";
  // The unknown "note" key must be passed over by the reader, and it would be lost if the file
  // were written again.
  test::write_file(file(), bytes);
  SupervisorState state;
  auto result = session::recover(state, data.path(), server.base_url(), "k");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->phase, "done");
  EXPECT_EQ(result->completed_count, 2u);
  EXPECT_EQ(*state.inspect(), *result);
  EXPECT_EQ(test::read_file(file()), bytes);
  // A finished session has already been ended, so there is nothing to report.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Recover, InterruptedSessionIsMarkedFailedAtTheServiceAndOnDisk) {
  test::write_file(file(), to_pretty_json(interrupted()));
  SupervisorState state;
  auto result = session::recover(state, data.path(), server.base_url(), "key-9");
  ASSERT_TRUE(result.has_value()) << result.error();
  // The answer, the state and the file must all hold the same snapshot, and the service hears of
  // it exactly once.
  EXPECT_EQ(*result, marked_failed(interrupted()));
  EXPECT_EQ(*state.inspect(), *result);
  EXPECT_EQ(test::read_file(file()), to_pretty_json(*result));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(request_line(server.requests()[0]),
            R"(PATCH /v1/zun-sessions/S9 {"current_run_id":null,"status":"failed"})");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer key-9");
}

// The lock is taken before the file is read: a session of another process that ends
// in between is read as it ended, never reported failed.
TEST_F(Recover, TakesTheLockBeforeItReadsTheFile) {
  test::write_file(file(), to_pretty_json(interrupted()));
  // Non-blocking, so the read loop below ends with an error once the queue is drained instead of
  // waiting for more events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watching the folder reports each opened entry by name. The watch is added after the file was
  // written, so the test's own opening is not in the list.
  ASSERT_GE(::inotify_add_watch(watch, data.path().c_str(), IN_OPEN), 0);
  SupervisorState state;
  ASSERT_TRUE(session::recover(state, data.path(), server.base_url(), "k"));

  std::vector<std::string> opened;
  // Events are read in place as structs, so the byte buffer needs their alignment.
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // An event about the folder itself carries no name and has length 0.
      if (event->len > 0) opened.emplace_back(event->name);
      // Records vary in size: the fixed header is followed by len bytes of padded name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  const auto lock = std::find(opened.begin(), opened.end(), "zun-session.lock");
  const auto read = std::find(opened.begin(), opened.end(), kRecoveryFileName);
  // Both must be found before the positions are compared. A file that was never opened would give
  // the end position, and a missing read would then pass as later than the lock.
  ASSERT_NE(lock, opened.end());
  ASSERT_NE(read, opened.end());
  EXPECT_LT(lock - opened.begin(), read - opened.begin());
}

// Recovery that cannot tell the service changes neither the state nor the file, so the same call
// can be made again. The three tries share one state and one folder to show it.
TEST_F(Recover, ServiceFailureLeavesEverythingForALaterTry) {
  const std::string bytes = to_pretty_json(interrupted());
  test::write_file(file(), bytes);
  std::string dead_url;
  {
    HttpServer gone;
    dead_url = gone.base_url();
  }
  SupervisorState state;
  auto unreachable = session::recover(state, data.path(), dead_url, "k");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with("Could not reach zun.velto: ")) << unreachable.error();
  EXPECT_EQ(*state.inspect(), SupervisorSnapshot{});
  EXPECT_EQ(test::read_file(file()), bytes);

  // Queued for one request only. The third try gets the default 200, so it can succeed.
  server.queue("PATCH /v1/zun-sessions/S9", Reply::text(500, "nope"));
  auto refused = session::recover(state, data.path(), server.base_url(), "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "zun.velto returned 500 Internal Server Error: nope");
  EXPECT_EQ(*state.inspect(), SupervisorSnapshot{});
  EXPECT_EQ(test::read_file(file()), bytes);

  // Succeeds only if the failed tries also gave back the folder's lock.
  auto recovered = session::recover(state, data.path(), server.base_url(), "k");
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(recovered->phase, "failed");
}

// Without an id there is no session to address at the service, yet the snapshot and file are still
// marked failed, so the next start of the app does not find it running.
TEST_F(Recover, InterruptedSessionWithoutIdSendsNothing) {
  test::write_file(file(), to_pretty_json(interrupted(std::nullopt)));
  SupervisorState state;
  auto result = session::recover(state, data.path(), server.base_url(), "k");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, marked_failed(interrupted(std::nullopt)));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(test::read_file(file()), to_pretty_json(*result));
}

TEST_F(Recover, UnreadableFilesAreReported) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected_start;
  };
  // The JSON object closes at its very end, so its first 120 characters can never be a complete
  // document.
  const std::string cut = to_pretty_json(interrupted()).substr(0, 120);
  const Case cases[] = {
      {"cut in the middle", [&](const fs::path& f) { test::write_file(f, cut); },
       "Could not read ZUN recovery state: "},
      {"missing counter", [](const fs::path& f) { test::write_file(f, R"({"phase":"done","completedCount":0,"needsInputCount":0})"); },
       "Could not read ZUN recovery state: "},
      {"a folder in its place", [](const fs::path& f) { fs::create_directories(f); },
       "Could not read ZUN recovery state: Is a directory"},
  };
  for (const auto& c : cases) {
    TempDir folder;
    c.make(folder / kRecoveryFileName);
    SupervisorState state;
    auto result = session::recover(state, folder.path(), server.base_url(), "k");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.expected_start)) << c.name << ": " << result.error();
    // The error must be longer than its fixed beginning, so a reason follows it in each case.
    EXPECT_GT(result.error().size(), std::string("Could not read ZUN recovery state: ").size()) << c.name;
    EXPECT_EQ(*state.inspect(), SupervisorSnapshot{}) << c.name;
  }
  // The same missing counter once more, this time to check that the error names the field, which
  // the table's common beginning cannot show.
  TempDir folder;
  test::write_file(folder / kRecoveryFileName, R"({"phase":"done","completedCount":0,"needsInputCount":0})");
  SupervisorState state;
  auto missing = session::recover(state, folder.path(), server.base_url(), "k");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("failedCount"), std::string::npos) << missing.error();
}

TEST_F(Recover, ANonRegularFileIsRefusedWithoutWaitingOnIt) {
  TempDir elsewhere;
  SupervisorSnapshot done;
  done.phase = "done";
  // The link's target is a valid finished snapshot, so that case can fail only because of the link
  // and not because of the content.
  const fs::path finished = elsewhere.write("done.json", to_pretty_json(done));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string what;
  };
  // Opening a pipe for reading normally blocks until a writer comes, so the file's type must be
  // settled without such an open. A link is refused even though its target is a regular file.
  const Case cases[] = {
      {"a pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, " is not a regular file"},
      {"a symbolic link", [&](const fs::path& f) { fs::create_symlink(finished, f); },
       " is a symbolic link, not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir folder;
    const fs::path path = folder / kRecoveryFileName;
    c.make(path);
    SupervisorState state;
    // Run under a guard for this path, so a recovery that does wait on the pipe shows as a failure
    // and not as a hanging test.
    auto result = test::without_hanging_on(path, [&] { return session::recover(state, folder.path(), server.base_url(), "k"); });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), "Could not read ZUN recovery state: " + path.string() + c.what) << c.name;
    EXPECT_EQ(*state.inspect(), SupervisorSnapshot{}) << c.name;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Starting treats a pipe differently from recovery: it does not refuse, but puts its own file in
// the pipe's place.
TEST_F(SessionStart, APipeAtTheRecoveryFilePathDoesNotHoldUpTheStart) {
  ASSERT_EQ(::mkfifo(recovery_file().c_str(), 0600), 0);
  SupervisorState state;
  HeldLauncher held;
  auto started = test::without_hanging_on(recovery_file(), [&] { return start_session(state, input(), held.launcher()); });
  ASSERT_TRUE(started.has_value()) << started.error();
  // symlink_status does not follow links, so this shows that the path itself is now a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(recovery_file())));
  EXPECT_EQ(test::read_file(recovery_file()), to_pretty_json(*started));
}

// The state that owns the running session answers with its live snapshot. A second state over the
// same folder is refused instead, as OneDataFolderRunsOneSessionAtATime shows.
TEST_F(Recover, WhileASessionRunsAnswersTheLiveSnapshotWithoutReadingTheFile) {
  SupervisorState state;
  HeldLauncher held;
  StartSupervisorInput in;
  in.session_id = "S1";
  in.agent = "codex";
  in.api_url = server.base_url();
  in.api_key = "k";
  in.state_dir = data.path().native();
  auto started = start_session(state, in, held.launcher());
  ASSERT_TRUE(started.has_value()) << started.error();
  // Spoils the file the start has just written. Had recovery read it, the call would fail as it
  // does in UnreadableFilesAreReported.
  test::write_file(file(), "{ not json");
  auto result = session::recover(state, data.path(), server.base_url(), "k");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, *started);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zun::supervisor
