// A session keeps the machine awake from its start to its end, however it ends, and
// says so once when it cannot. A private system bus with a fake login manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "driver/preflight.h"
#include "fixtures/machine_words.h"
#include "fixtures/fake_agent.h"
#include "fixtures/fake_login1.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "session/session_start.h"
#include "supervisor/session_control.h"
#include "supervisor/state.h"

namespace zun::session {
namespace {

namespace fs = std::filesystem;
using supervisor::StopRequest;
using test::FakeLogin1;
using test::HttpServer;
using test::Reply;
using test::TempDir;

const fs::path kFakeLogin1 = ZUN_SOURCE_DIR "/tests/fixtures/fake_login1.py";

// The state keeps one reference to the shared snapshot and the worker another, so a count above
// one means the worker still lives. Polls every 5 ms and answers false after two minutes, so that
// a stuck worker fails the test instead of hanging it.
bool wait_for_worker_end(const SupervisorState& state) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (state.shared().use_count() > 1) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sessions here run against a fake claude, a service whose queue is empty and a gate file. While
// the gate is missing, the claude script loops in its auth answer, so the session stays in
// preflight. Creating the file lets it go on to claim, find nothing and end "done".
class KeepAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    // git must be found before PATH is replaced below, because its folder is part of the new
    // value.
    auto git = driver::find_program(std::getenv("PATH") ? std::getenv("PATH") : "", "git", std::nullopt);
    ASSERT_TRUE(git.has_value());
    // Claude Code's sign-in check waits for the gate, so the test decides when the
    // session gets past its preflight.
    test::write_script(bin / "claude",
                       "case \"$1\" in --help) printf '%s' " + test::sh_quote(test::full_help_text("claude")) +
                           "; exit 0;;\n auth) while [ ! -e " + test::sh_quote(gate.native()) +
                           " ]; do sleep 0.05; done; exit 0;; esac\nexit 1\n");
    path_override = std::make_unique<test::ScopedEnv>("PATH", bin.native() + ":" + git->parent_path().native());
    // A null issue means the queue is empty, so no run is created.
    server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
    server.queue("GET /v1/zun-sessions/active", Reply::json(200, "null"));
    server.set_default_reply(Reply::json(200, "{}"));
  }

  StartSupervisorInput input(const std::string& agent) const {
    StartSupervisorInput in;
    in.session_id = "S1";
    in.agent = agent;
    in.api_url = server.base_url();
    in.api_key = "k";
    in.state_dir = data.path().native();
    return in;
  }

  TempDir data;
  TempDir tools;
  // These paths are built from tools, so they must stay declared after it: members are initialised
  // in order of declaration.
  const fs::path bin = tools / "bin";
  const fs::path gate = tools / "gate";
  HttpServer server;
  std::unique_ptr<test::ScopedEnv> path_override;
};

TEST_F(KeepAwake, TheLockIsHeldFromStartToEveryKindOfEnd) {
  const struct {
    const char* name;
    std::string agent;  // codex is not installed: the session fails
    bool stop_here;
    bool worker_refused;
    const char* phase;
  } cases[] = {
      {"done", "claude", false, false, "done"},
      {"stopped from this machine", "claude", true, false, "stopped"},
      {"failed", "codex", false, false, "failed"},
      {"worker that cannot start", "claude", false, true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts with no events, so index 0 is this case's inhibit and index
    // 1 its release.
    FakeLogin1 login1(kFakeLogin1);
    // The gate left by the case before would let the sign-in check pass at once.
    fs::remove(gate);
    SupervisorState state;
    WorkerLauncher launch = launch_detached;
    if (c.worker_refused)
      launch = [](std::function<void()>) -> Status { return fail("Resource temporarily unavailable"); };
    // With the refusing launcher no worker exists, so start_session has to give the lock back
    // itself.
    auto started = start_session(state, input(c.agent), launch);
    ASSERT_EQ(started.has_value(), !c.worker_refused);

    // Taken when the session started, and held while it runs.
    auto events = login1.events();
    // At least one, not exactly one: a refused or codex session may already have ended, and its
    // release may have been recorded.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0], (nlohmann::json{{"event", "inhibit"},
                                         {"what", "sleep:idle"},
                                         {"who", "zun.velto"},
                                         {"why", "zun.velto is working a queue of GitHub issues."},
                                         {"mode", "block"}}));
    // Only a claude session is held at the gate, so only there is a count of exactly one certain.
    if (!c.worker_refused && c.agent == "claude") {
      EXPECT_EQ(login1.events().size(), 1u) << "released while the session runs";
      EXPECT_EQ(state.control()->progress().notice, std::nullopt);
    }
    // The stop is asked for while the gate is still closed, so it is already waiting when the
    // session leaves preflight.
    if (c.stop_here) state.control()->request_stop(StopRequest::AfterIssue);
    test::write_file(gate, "");

    ASSERT_TRUE(wait_for_worker_end(state));
    EXPECT_EQ(state.inspect()->phase, c.phase);
    // Waited for rather than read at once, as the fake may record the release a little after the
    // worker's end.
    ASSERT_TRUE(login1.wait_for_events(2));
    EXPECT_EQ(login1.events().at(1), (nlohmann::json{{"event", "released"}}));
    EXPECT_EQ(login1.events().size(), 2u);
  }
}

TEST_F(KeepAwake, WithoutAnInhibitorTheSessionGoesOnAndSaysSoOnce) {
  TempDir nowhere;
  // The socket path lies in an empty folder, so connecting fails with ENOENT, whose text is the
  // reason quoted in the notice below.
  test::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "no-bus").native());
  test::write_file(gate, "");
  SupervisorState state;
  ASSERT_TRUE(start(state, input("claude")).has_value());
  // The notice has to be set by the time start returns, since nothing waits for the worker before
  // this check.
  EXPECT_EQ(state.control()->progress().notice,
            test::on_this_machine("This Mac may go to sleep during the session: the system bus could not be reached "
                                  "(No such file or directory)."));
  ASSERT_TRUE(wait_for_worker_end(state));
  // The missing lock changes the notice but not how the session ends.
  EXPECT_EQ(state.inspect()->phase, "done");
}

}  // namespace
}  // namespace zun::session
