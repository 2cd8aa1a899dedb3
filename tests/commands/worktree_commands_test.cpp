// The kept-worktree commands through the command table: the listing's shape, the
// session another process runs, and argument refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "fixtures/kept_worktrees.h"
#include "session/data_folder_lock.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"

namespace zun::commands {
namespace {
namespace fs = std::filesystem;

// Runs the worktree commands on a fixture folder of kept worktrees. All calls in a test share one
// state, so a later listing can pick up what an earlier one started.
class WorktreeCommands : public ::testing::Test {
 protected:
  Outcome run(std::string_view name, const nlohmann::json& args) {
    Context ctx = default_context(state);
    const fs::path folder = fx.data;
    ctx.data_folder = [folder]() -> Result<fs::path> { return folder; };
    return dispatch(name, args, ctx);
  }
  // Returns the answer with its member order kept. Any other outcome is recorded as a test failure
  // with its message, and null is returned so the caller can go on.
  nlohmann::ordered_json ok(std::string_view name, const nlohmann::json& args) {
    auto outcome = run(name, args);
    if (auto* failed = std::get_if<Failed>(&outcome)) ADD_FAILURE() << failed->message;
    if (auto* rejected = std::get_if<Rejected>(&outcome)) ADD_FAILURE() << rejected->message;
    return std::holds_alternative<Succeeded>(outcome) ? std::get<Succeeded>(outcome).value : nlohmann::ordered_json();
  }

  supervisor::SupervisorState state;
  test::KeptWorktreeFixture fx;
};

TEST_F(WorktreeCommands, ListingAnswersAtOnceThenWithSizes) {
  const auto dirty = fx.add("S1", "acme-web-issue-2");
  // A single new file is what makes this worktree hold work; the second one stays untouched.
  test::write_file(dirty / "x.txt", "x\n");
  fx.add("S1", "acme-web-issue-3");

  auto listing = ok("list_kept_worktrees", {{"refresh", true}});
  ASSERT_EQ(listing["worktrees"].size(), 2u);
  // Polls for up to 600 times 100 ms, one minute in all. The repeated calls leave refresh out, and
  // the assertion after the loop fails if the sizes never arrived.
  for (int i = 0; i < 600 && listing["sizesPending"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listing = ok("list_kept_worktrees", nlohmann::json::object());
  }
  ASSERT_EQ(listing["sizesPending"], false);
  const auto& first = listing["worktrees"][0];
  EXPECT_EQ(first["path"], dirty.string());
  EXPECT_EQ(first["issue"], "acme-web-issue-2");
  EXPECT_EQ(first["changedFiles"], 1);
  EXPECT_EQ(first["holdsWork"], true);
  EXPECT_EQ(first["workText"], "1 changed file");
  EXPECT_EQ(listing["worktrees"][1]["holdsWork"], false);
  // A worktree without work answers null here, not an empty text.
  EXPECT_EQ(listing["worktrees"][1]["workText"], nullptr);
  EXPECT_GT(listing["totalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(listing["sessionRunning"], false);

  // With wait the answer already has its sizes, so no polling is needed.
  const auto waited = ok("list_kept_worktrees", {{"wait", true}});
  EXPECT_EQ(waited["sizesPending"], false);
  EXPECT_TRUE(waited["worktrees"][1]["sizeBytes"].is_number());
}

TEST_F(WorktreeCommands, TheSessionAnotherProcessRunsIsMarkedAndKept) {
  const auto running = fx.add("RUN", "acme-web-issue-9");
  fx.add("S1", "acme-web-issue-1");
  supervisor::SupervisorSnapshot snapshot;
  snapshot.phase = "running";
  snapshot.session_id = "RUN";
  // The recovery file names RUN as the session in progress. Together with the held lock it stands
  // for another process at work.
  test::write_file(fx.data / supervisor::kRecoveryFileName, supervisor::to_pretty_json(snapshot));
  session::DataFolderLock lock(fx.data);  // held as the other process would
  // Makes sure this test really holds the lock; otherwise the checks below would rest on someone
  // else's.
  ASSERT_FALSE(lock.busy());

  const auto listing = ok("list_kept_worktrees", {{"wait", true}});
  EXPECT_EQ(listing["sessionRunning"], true);
  EXPECT_EQ(listing["worktrees"][0]["path"], running.string());
  EXPECT_EQ(listing["worktrees"][0]["running"], true);
  EXPECT_EQ(listing["worktrees"][1]["running"], false);

  // Even force does not remove a worktree of the running session.
  auto refused = run("remove_kept_worktree", {{"path", running.string()}, {"force", true}});
  ASSERT_TRUE(std::holds_alternative<Failed>(refused));
  EXPECT_TRUE(fs::exists(running));
  const auto bulk = ok("remove_kept_worktrees_without_work", nlohmann::json::object());
  // Just the worktree of S1 goes. The one of RUN holds no work either, but it is reported as left
  // because its session is running.
  EXPECT_EQ(bulk["removed"].size(), 1u);
  EXPECT_EQ(bulk["left"].size(), 1u);
  EXPECT_TRUE(fs::exists(running));
}

TEST_F(WorktreeCommands, ArgumentsOfTheWrongTypeAreRejected) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* message;
  };
  // The messages are compared whole, so both the command name and the offending key must be in
  // them. An optional argument of the wrong type is refused too, not ignored.
  const Case cases[] = {
      {"remove_kept_worktree", nlohmann::json::object(),
       "invalid arguments for command remove_kept_worktree: missing required key path"},
      {"remove_kept_worktree", {{"path", "/x"}, {"force", "yes"}},
       "invalid arguments for command remove_kept_worktree: key force must be a boolean"},
      {"list_kept_worktrees", {{"checkouts", "/x"}},
       "invalid arguments for command list_kept_worktrees: key checkouts must be an array of strings"},
      {"list_kept_worktrees", {{"refresh", 1}},
       "invalid arguments for command list_kept_worktrees: key refresh must be a boolean"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.command, c.args);
    ASSERT_TRUE(std::holds_alternative<Rejected>(outcome)) << c.command;
    EXPECT_EQ(std::get<Rejected>(outcome).message, c.message);
  }
}

}  // namespace
}  // namespace zun::commands
