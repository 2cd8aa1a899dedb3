/*
 * Drives a SessionJournal through the calls a session makes, then reads the files back to see what
 * reached the disk. An issue is claimed or continued first, its run is created and updated or else
 * refused, and finish closes the session. The journal keeps its record in memory and writes it
 * whole, so a later write can make up for a failed one. A continuation touches two sessions: the
 * later journal records its own items and also fills in the outcome in the earlier session's file.
 */
#include "journal/journal_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_dir.h"
#include "journal/history.h"

namespace zun {
namespace {
namespace fs = std::filesystem;

// Id, title and URL all derive from the number, so issue(12) is "iss_12" and the expectations can
// name it directly.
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
  // The claim alone already produced a readable file; nothing had to be finished or closed first.
  ASSERT_TRUE(before) << before.error();
  EXPECT_FALSE(before->journal_incomplete);
  EXPECT_FALSE(journal::summary_json(*before).contains("journalIncomplete"));

  // The real folder is moved aside and a link to it put in its place. Following the link would
  // reach the right files, so a failing write proves that the link itself is refused.
  const fs::path history = journal::history_folder(data.path());
  fs::rename(history, data / "away");
  fs::create_directory_symlink(data / "away", history);
  journal.claimed(issue(2));  // not written
  // Removes the link and not the folder behind it, which then gets its old name back with the
  // journal as it was before the failed write.
  fs::remove(history);
  fs::rename(data / "away", history);
  auto lagging = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(lagging) << lagging.error();
  // The second claim exists in memory alone at this point. The file cannot tell that it is behind,
  // because the write that would have said so is the one that failed.
  EXPECT_EQ(lagging->items.size(), 1u);
  EXPECT_FALSE(lagging->journal_incomplete);

  // Any later event writes the complete record, so the second issue reaches the disk now, together
  // with the mark that a write was lost.
  journal.pull_request("https://github.com/acme/web/pull/7");
  auto after = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->journal_incomplete);
  EXPECT_EQ(after->items.size(), 2u);
  EXPECT_EQ(journal::summary_json(*after)["journalIncomplete"], true);
  EXPECT_EQ(journal::record_json(*after)["journalIncomplete"], true);
}

// A continued issue's item says what it continues and where; once settled, the
// earlier session's item says how it ended, and a refused run leaves its text.
TEST(SessionJournal, AContinuationIsRecordedOnBothSessions) {
  test::TempDir data;
  {
    // The inner scope ends this journal before its file is edited from outside. It holds its own
    // copy of the record, and another write from it would overwrite the links to S7.
    journal::SessionJournal earlier(data.path(), "S3", "claude");
    earlier.claimed(issue(12));
    earlier.run_created("run-1");
    earlier.run_updated("run-1", {{"status", "needs_input"}, {"report", "NEEDS_INPUT: Which palette?"}});
    earlier.claimed(issue(13));
    earlier.run_created("run-2");
    earlier.run_updated("run-2", {{"status", "needs_input"}, {"report", "NEEDS_INPUT: Which border?"}});
  }
  // Links the earlier items to S7 before S7 has results; the empty outcome means not settled yet.
  ASSERT_TRUE(journal::set_continued_in(data.path(), "S3", "iss_12", {"S7", std::nullopt}));
  ASSERT_TRUE(journal::set_continued_in(data.path(), "S3", "iss_13", {"S7", std::nullopt}));
  EXPECT_EQ(journal::set_continued_in(data.path(), "S3", "iss_99", {"S7", std::nullopt}).error(),
            "iss_99 is not part of session S3.");

  journal::SessionJournal later(data.path(), "S7", "claude");
  // One object serves both continuations: for the second, just the issue is replaced, while
  // session, question, worktree and branch stay as set here.
  supervisor::Continuation c;
  c.issue = issue(12);
  c.earlier_session_id = "S3";
  c.question = "Which palette?";
  c.worktree = data / "worktrees/S3/acme-web-issue-12";
  c.branch = "zun/S3/acme-web-issue-12";
  later.continued(c);
  later.run_created("run-3");
  // Reported before the run is done, so the URL is known when the item settles and the outcome can
  // read "draft PR #41".
  later.pull_request("https://github.com/acme/web/pull/41");
  later.run_updated("run-3", {{"status", "done"}, {"report", "DONE\n\nBlue."}});
  c.issue = issue(13);
  later.continued(c);
  // A refused run never gets a run_created; its text becomes the outcome line directly.
  later.run_refused("zun.velto refused the request (409 conflict): closed.");

  auto record = journal::read_record(data.path(), "S7");
  ASSERT_TRUE(record) << record.error();
  ASSERT_EQ(record->items.size(), 2u);
  EXPECT_EQ(record->items[0].continues, (journal::Continues{"S3", "Which palette?"}));
  EXPECT_EQ(record->items[0].worktree_path, c.worktree.string());
  EXPECT_EQ(record->items[0].branch, c.branch);
  EXPECT_EQ(record->items[1].outcome_line, "zun.velto refused the request (409 conflict): closed.");
  auto settled = journal::read_record(data.path(), "S3");
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->items[0].continued_in, (journal::ContinuedIn{"S7", "draft PR #41"}));
  // The refusal left its text in S7, but the item has not settled, so the earlier session still
  // shows no outcome for it.
  EXPECT_EQ(settled->items[1].continued_in, (journal::ContinuedIn{"S7", std::nullopt}));

  // The session's end settles the refused one as failed.
  supervisor::SupervisorSnapshot end;
  // The session as a whole can end as "done" although one of its items failed; the outcome passed
  // back follows the item.
  end.phase = "done";
  end.items = {{"iss_12", "Issue 12", supervisor::SessionItemStatus::Done, "", "https://github.com/acme/web/pull/41"},
               {"iss_13", "Issue 13", supervisor::SessionItemStatus::Failed, "", std::nullopt}};
  later.finish(end);
  EXPECT_EQ(journal::read_record(data.path(), "S3")->items[1].continued_in, (journal::ContinuedIn{"S7", "failed"}));
}

}  // namespace
}  // namespace zun
