#include "journal/journal_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_dir.h"
#include "journal/history.h"

namespace zun {
namespace {
namespace fs = std::filesystem;

supervisor::ClaimedIssue issue(std::uint64_t number) {
  supervisor::ClaimedIssue claimed;
  claimed.issue_id = "iss_" + std::to_string(number);
  claimed.repo = "acme/web";
  claimed.number = number;
  claimed.title = "Issue " + std::to_string(number);
  claimed.url = "https://github.com/acme/web/issues/" + std::to_string(number);
  return claimed;
}

// A journal write that fails mid-session (the history folder swapped for a symbolic
// link, which is never written through) is not lost silently: the record says so from
// its next write on, in the file and in both command forms.
TEST(SessionJournal, AFailedWriteMarksTheJournalIncomplete) {
  test::TempDir data;
  journal::SessionJournal journal(data.path(), "S1", "claude");
  journal.claimed(issue(1));
  auto before = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->journal_incomplete);
  EXPECT_FALSE(journal::summary_json(*before).contains("journalIncomplete"));

  const fs::path history = journal::history_folder(data.path());
  fs::rename(history, data / "away");
  fs::create_directory_symlink(data / "away", history);
  journal.claimed(issue(2));  // not written
  fs::remove(history);
  fs::rename(data / "away", history);
  auto lagging = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(lagging) << lagging.error();
  EXPECT_EQ(lagging->items.size(), 1u);
  EXPECT_FALSE(lagging->journal_incomplete);

  journal.pull_request("https://github.com/acme/web/pull/7");
  auto after = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->journal_incomplete);
  EXPECT_EQ(after->items.size(), 2u);
  EXPECT_EQ(journal::summary_json(*after)["journalIncomplete"], true);
  EXPECT_EQ(journal::record_json(*after)["journalIncomplete"], true);
}

}  // namespace
}  // namespace zun
