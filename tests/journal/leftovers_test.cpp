// Ending an agent that a dead process left running: only when the recorded pid still
// belongs to that agent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "journal/history.h"
#include "journal/leftovers.h"
#include "support/process_identity.h"

namespace zun::journal {
namespace {
using test::TempDir;

// A `sleep` leading a process group of its own, as an agent does; ended and reaped
// with the object.
class GroupLeader {
 public:
  // Parent and child both call setpgid, so the group exists whichever of them runs first; a signal
  // sent to -pid before that would find no group. If exec fails, _exit leaves without running the
  // test program's exit handlers in the child.
  GroupLeader() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  // Signals the whole group and then reaps the leader. Until waitpid returns, the system cannot
  // reuse the pid, so this also holds when a test has already ended the process.
  ~GroupLeader() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  long pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A session that stopped mid-work, with one open item and the given process recorded as its agent.
HistoryRecord running_session(const AgentProcess& agent) {
  HistoryRecord record;
  record.session_id = "S1";
  record.agent = "claude";
  record.started_at = "2026-12-15T08:00:00Z";
  HistoryItem item;
  item.issue_id = "iss_1";
  item.repo = "acme/web";
  item.number = 1;
  item.started_at = record.started_at;
  record.items.push_back(item);
  record.agent_process = agent;
  return record;
}

TEST(LeftoverAgent, IsEndedOnlyWhenThePidStillBelongsToIt) {
  struct Case {
    const char* name;
    bool same_start;
  };
  // Both cases use a live process; they differ solely in whether the recorded start time matches
  // it.
  for (const Case c : {Case{"the recorded agent", true}, Case{"a pid given to another process", false}}) {
    SCOPED_TRACE(c.name);
    TempDir data;
    GroupLeader leader;
    std::optional<std::uint64_t> started;
    // The start time may not be readable on the first try, so it is asked for up to 200 times and
    // the loop stops at the first value.
    for (int i = 0; i < 200 && !started; ++i) started = process::process_start_time(leader.pid());
    ASSERT_TRUE(started);
    // Adding 1 imitates a reused pid: the number exists, but the process behind it started at
    // another moment than the one recorded.
    const std::uint64_t recorded = c.same_start ? *started : *started + 1;
    ASSERT_TRUE(write_record(data.path(), running_session({leader.pid(), recorded})));

    settle_interrupted(data.path(), "S1", "The previous app process ended.");
    auto back = read_record(data.path(), "S1");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->phase, "failed");
    // The process entry is cleared in both cases, whether or not something was ended.
    EXPECT_EQ(back->agent_process, std::nullopt);
    if (c.same_start) {
      EXPECT_FALSE(test::group_running(leader.pid()));
      EXPECT_EQ(back->items[0].outcome_line,
                std::string(kInterruptedOutcome) + " Its agent (process " + std::to_string(leader.pid()) +
                    ") was still running and has been ended.");
    } else {
      // The stranger must survive, and the outcome line must not claim that an agent was ended.
      EXPECT_TRUE(test::process_running(leader.pid()));
      EXPECT_EQ(back->items[0].outcome_line, kInterruptedOutcome);
    }
  }
}

TEST(LeftoverAgent, AGroupWithNothingLeftIsGone) {
  GroupLeader leader;
  // Taken while the process is alive, since it may not be available after the kill.
  const auto started = process::process_start_time(leader.pid());
  ASSERT_TRUE(started);
  ::kill(-leader.pid(), SIGKILL);
  // Signals take effect with a delay, so this polls every 10 ms, for at most about 4 seconds.
  for (int i = 0; i < 400 && test::group_running(leader.pid()); ++i) ::usleep(10000);
  EXPECT_EQ(process::end_leftover_group(leader.pid(), *started), process::LeftoverGroup::Gone);
  // Group 1 must be turned down before any signal: kill with -1 addresses every process the caller
  // may signal, not a group.
  EXPECT_EQ(process::end_leftover_group(1, 0), process::LeftoverGroup::NotOurs);
}

// Only journals still "running" of sessions other than the one starting are settled.
TEST(LeftoverJournals, AreMarkedInterruptedExceptTheGivenSession) {
  TempDir data;
  HistoryRecord left = running_session({});
  // The empty braces still store a process entry with zero values, so it has to be removed to get
  // a session without an agent.
  left.agent_process.reset();
  left.items[0].status = "running";
  ASSERT_TRUE(write_record(data.path(), left));
  HistoryRecord current = left;
  current.session_id = "S2";
  ASSERT_TRUE(write_record(data.path(), current));
  HistoryRecord finished = left;
  finished.session_id = "S3";
  finished.phase = "done";
  finished.items[0].status = "done";
  ASSERT_TRUE(write_record(data.path(), finished));

  settle_abandoned_journals(data.path(), "S2", "The previous app process ended.");
  EXPECT_EQ(read_record(data.path(), "S1")->phase, "failed");
  EXPECT_TRUE(read_record(data.path(), "S1")->interrupted);
  EXPECT_EQ(read_record(data.path(), "S1")->items[0].outcome_line, kInterruptedOutcome);
  // Comparing whole records shows that neither the starting session nor the finished one was
  // changed in any field.
  EXPECT_EQ(*read_record(data.path(), "S2"), current);
  EXPECT_EQ(*read_record(data.path(), "S3"), finished);
}

}  // namespace
}  // namespace zun::journal
