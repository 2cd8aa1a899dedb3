// What an agent's event stream tells, on its way to the live progress and the journal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "journal/journal_driver.h"
#include "session/agent_activity.h"
#include "supervisor/session_control.h"

namespace zun::session {
namespace {

const char* kRead = R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"src/a.ts"}}],"usage":{"input_tokens":1000,"output_tokens":20}}})"
                    "\n";
const char* kSaid = R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"Thinking it over."}],"usage":{"input_tokens":500,"output_tokens":30}}})"
                    "\n";
const char* kResult =
    R"({"type":"result","result":"DONE","num_turns":2,"total_cost_usd":0.5,"usage":{"input_tokens":1500,"output_tokens":50}})"
    "\n";

class AgentActivity : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor::ClaimedIssue issue;
    issue.issue_id = "iss_1";
    issue.repo = "acme/web";
    issue.number = 1;
    journal.claimed(issue);
  }

  // One agent run: each chunk fed and told to the observer when the reader says it
  // changed something, as the agent run does.
  void run(const std::vector<std::string>& chunks, bool end) {
    driver::AgentEventReader events(driver::EventFormat::ClaudeStream);
    for (const auto& chunk : chunks)
      if (events.feed(chunk)) observer(events, false);
    if (!end) return;
    events.finish();
    observer(events, true);
  }

  test::TempDir data;
  journal::SessionJournal journal{data.path(), "S1", "claude"};
  supervisor::SessionControl control{"S1", std::nullopt};
  std::function<void(const driver::AgentEventReader&, bool)> observer = agent_activity_observer(journal, &control);
};

TEST_F(AgentActivity, EveryChangeReachesTheLiveProgressAtOnce) {
  // Two events in quick succession, then the agent is quiet: the second is shown too.
  run({kRead, kSaid}, false);
  const auto progress = control.progress();
  EXPECT_EQ(progress.actions, (std::vector<std::string>{"Read src/a.ts", "Thinking it over."}));
  EXPECT_EQ(progress.usage, "2 turns \u00b7 2k tokens");
  // Nothing reaches the journal before the run has ended.
  EXPECT_EQ(journal.record().items.back().usage, std::nullopt);
}

TEST_F(AgentActivity, EndedRunsAddUpInTheJournalAndInTheUsageSoFar) {
  run({kRead, kResult}, true);
  ASSERT_TRUE(journal.record().items.back().usage.has_value());
  EXPECT_EQ(journal.record().items.back().usage->turns, 2u);
  EXPECT_EQ(journal.record().items.back().usage->cost_usd, 0.5);
  // A fix-up pass: its usage so far counts the first run's too.
  run({kRead}, false);
  EXPECT_EQ(control.progress().usage, "3 turns \u00b7 3k tokens \u00b7 $0.50");
  run({kResult}, true);
  EXPECT_EQ(journal.record().items.back().usage->turns, 4u);
  EXPECT_EQ(journal.record().items.back().usage->cost_usd, 1.0);
}

}  // namespace
}  // namespace zun::session
