// The answers store on a real data folder with real kept worktrees: what is refused,
// saving, replacing and withdrawing, the file across a restart, and which answer a
// session takes to continue.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "answers/answers.h"
#include "fixtures/git_repo.h"
#include "fixtures/kept_worktrees.h"
#include "fixtures/machine_words.h"
#include "journal/history.h"

namespace zun::answers {
namespace {
namespace fs = std::filesystem;
using journal::HistoryItem;
using journal::HistoryRecord;

// Registered during static initialization, so it is in place before the first test runs;
// googletest owns the object and deletes it.
const auto* const isolated_home = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome);

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Session S1 in acme/web: #12 and #13 need input (their worktrees kept), #2 is done,
// #3 needs input but its worktree was removed, #4 needs input and was continued in S5.
class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryRecord record;
    record.session_id = "S1";
    record.agent = "claude";
    record.started_at = "2026-12-15T08:00:00Z";
    // Appends to the record in call order, and the take test relies on that: items[1] is #13. A
    // worktree also sets the branch from its folder's name, such as "zun/S1/acme-web-issue-12".
    const auto item = [&](std::uint64_t number, const char* status, std::optional<fs::path> worktree) {
      HistoryItem i;
      i.issue_id = "acme/web#" + std::to_string(number);
      i.repo = "acme/web";
      i.number = number;
      i.title = "Issue " + std::to_string(number);
      i.issue_url = "https://github.com/acme/web/issues/" + std::to_string(number);
      i.status = status;
      i.report = "NEEDS_INPUT: Which palette for " + std::to_string(number) + "?\n\nThe design names two.";
      i.outcome_line = "Which palette for " + std::to_string(number) + "?";
      if (worktree) {
        i.worktree_path = worktree->string();
        i.branch = "zun/S1/" + worktree->filename().string();
      }
      i.started_at = record.started_at;
      record.items.push_back(i);
    };
    item(12, "needs_input", fx.add("S1", "acme-web-issue-12"));
    item(13, "needs_input", fx.add("S1", "acme-web-issue-13"));
    item(2, "done", fx.add("S1", "acme-web-issue-2"));
    // Only a path is recorded and no folder is made for it, which is how a removed worktree looks
    // to the store.
    item(3, "needs_input", fx.data / "worktrees/S1/acme-web-issue-3");
    item(4, "needs_input", fx.add("S1", "acme-web-issue-4"));
    // back() is #4 only because its call comes just before; another item added in between would be
    // marked as continued instead.
    record.items.back().continued_in = journal::ContinuedIn{"S5", "draft PR #7"};
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
    // missing record.
    ASSERT_TRUE(journal::write_record(fx.data, record));
  }

  // The raw bytes, so that a test can tell an untouched file from one rewritten with the same
  // meaning.
  std::string file_text() const { return test::read_file(answers_file(fx.data)); }

  test::KeptWorktreeFixture fx;
};

// Each case breaks one rule and keeps the others, so the exact message shows which check refused
// it. #4, for example, needs input and has its worktree, and only its continuation stands in the
// way.
TEST_F(Answers, RefusalsSayWhyAndSaveNothing) {
  struct Case {
    std::string session;
    std::string issue;
    std::string text;
    std::string error;
  };
  // The second text is blank only if the ideographic space U+3000 counts as white space too;
  // trimming ASCII alone would leave it as an answer.
  const Case cases[] = {
      {"S1", "acme/web#12", "", "Write an answer first."},
      {"S1", "acme/web#12", " \n\t\u3000", "Write an answer first."},
      {"S1", "acme/web#12", std::string(8123, 'a'), "An answer can be at most 8,000 characters; this one has 8,123."},
      // Code points, not bytes: 8,001 two-byte characters.
      {"S1", "acme/web#12", repeated("\u00e9", 8001), "An answer can be at most 8,000 characters; this one has 8,001."},
      {"S9", "acme/web#12", "blue", test::on_this_machine("No ZUN session S9 is recorded on this Mac.")},
      {"S1", "acme/web#99", "blue", "acme/web#99 is not part of session S1."},
      {"S1", "acme/web#2", "blue", "acme/web#2 did not end needing input, so there is no question to answer."},
      {"S1", "acme/web#4", "blue", "acme/web#4 was already continued in S5."},
      {"S1", "acme/web#3", "blue",
       "The worktree of acme/web#3 was removed, so there is nothing to continue; answer on GitHub instead."},
  };
  for (const Case& c : cases) {
    const auto saved = save(fx.data, c.session, c.issue, c.text);
    ASSERT_FALSE(saved) << c.issue;
    EXPECT_EQ(saved.error(), c.error);
  }
  // Has to come before the save below, which is accepted and creates the file.
  EXPECT_FALSE(fs::exists(answers_file(fx.data)));
  // 8,000 two-byte characters are within the limit.
  const auto longest = save(fx.data, "S1", "acme/web#12", repeated("\u00e9", 8000));
  ASSERT_TRUE(longest) << longest.error();
}

TEST_F(Answers, SavingReplacingAndWithdrawingSurviveARestart) {
  const auto saved = save(fx.data, "S1", "acme/web#12", "use the blue palette");
  ASSERT_TRUE(saved) << saved.error();
  // save is given only the session, the issue and the text; these values must come from the
  // journal record written in SetUp, the question being equal to the item's outcome_line.
  EXPECT_EQ(saved->repo, "acme/web");
  EXPECT_EQ(saved->number, 12u);
  EXPECT_EQ(saved->title, "Issue 12");
  EXPECT_EQ(saved->question, "Which palette for 12?");
  EXPECT_EQ(saved->branch, "zun/S1/acme-web-issue-12");
  EXPECT_EQ(saved->worktree_path, (fx.data / "worktrees/S1/acme-web-issue-12").string());
  const auto form = answer_json(*saved);
  EXPECT_EQ(form["text"], "use the blue palette");
  EXPECT_EQ(form["savedAt"], saved->saved_at);

  struct stat st {};
  ASSERT_EQ(::stat(answers_file(fx.data).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may read and write, and
  // group and others get nothing.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Saving again replaces the text; a fresh load (a restarted app) reads what was saved.
  ASSERT_TRUE(save(fx.data, "S1", "acme/web#12", "use the green one"));
  ASSERT_TRUE(save(fx.data, "S1", "acme/web#13", "either"));
  const auto loaded = load(fx.data);
  ASSERT_TRUE(loaded) << loaded.error();
  // Three saves leave two answers, since a session and issue together hold at most one.
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].text, "use the green one");
  EXPECT_EQ((*loaded)[1].issue_id, "acme/web#13");
  // lookup gives back a function that is then asked by session and issue; its result is empty when
  // no answer waits.
  const auto waiting = lookup(fx.data)("S1", "acme/web#12");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->text, "use the green one");

  ASSERT_TRUE(withdraw(fx.data, "S1", "acme/web#12"));
  // Withdrawing twice is an error rather than a silent success, and it leaves the answer to #13
  // alone.
  const auto again = withdraw(fx.data, "S1", "acme/web#12");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No answer to acme/web#12 of S1 is waiting.");
  ASSERT_EQ(load(fx.data)->size(), 1u);
  EXPECT_FALSE(lookup(fx.data)("S1", "acme/web#12"));
}

TEST_F(Answers, ChangesAtTheSameTimeKeepEachOther) {
  // The window saving one answer while another writer saves or withdraws another:
  // neither change may undo the other.
  const auto writer = [this](const char* issue, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      ASSERT_TRUE(save(fx.data, "S1", issue, "answer " + std::to_string(i)));
      // The last round skips the withdrawal, so each writer makes 25 saves and 24 withdrawals and
      // ends with "answer 24" in the file. If one writer put back a stale copy of the file, a
      // withdrawal would find nothing or the final count would not be 2.
      if (i + 1 < rounds) {
        ASSERT_TRUE(withdraw(fx.data, "S1", issue));
      }
    }
  };
  std::thread first(writer, "acme/web#12", 25);
  std::thread second(writer, "acme/web#13", 25);
  first.join();
  second.join();
  const auto loaded = load(fx.data);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  for (const auto& answer : *loaded) EXPECT_EQ(answer.text, "answer 24") << answer.issue_id;
}

TEST_F(Answers, AnUnreadableFileIsNamedAndNeverEmptied) {
  // In order: JSON that breaks off, a top level that is not an object, an answer without savedAt,
  // and an object without "answers".
  const std::string bad[] = {
      "{\"answers\":[",
      "[]",
      R"({"answers":[{"sessionId":"S1","issueId":"acme/web#12","text":"x"}]})",
      R"({"other":[]})",
  };
  for (const std::string& bytes : bad) {
    test::write_file(answers_file(fx.data), bytes);
    const std::string opening = "The answers file " + answers_file(fx.data).string() + " cannot be read: ";
    const auto loaded = load(fx.data);
    ASSERT_FALSE(loaded) << bytes;
    EXPECT_TRUE(loaded.error().starts_with(opening)) << loaded.error();
    const auto saved = save(fx.data, "S1", "acme/web#12", "blue");
    ASSERT_FALSE(saved);
    // save passes on the error of load unchanged. Had it taken the bad file for an empty one, it
    // would have overwritten whatever answers the file still holds.
    EXPECT_EQ(saved.error(), loaded.error());
    EXPECT_FALSE(withdraw(fx.data, "S1", "acme/web#12"));
    EXPECT_FALSE(take_next(fx.data, "S7", {{"acme/web", fx.repos.checkout.string()}}));
    EXPECT_EQ(file_text(), bytes);
  }
  // The message gives the field and the index of the entry. The issue id "x" is in no record, yet
  // the missing field is what gets reported.
  test::write_file(answers_file(fx.data), R"({"answers":[{"sessionId":"S1","issueId":"x","text":"y"}]})");
  EXPECT_EQ(load(fx.data).error(), "The answers file " + answers_file(fx.data).string() +
                                       " cannot be read: missing field `savedAt` in answers[0]");
}

TEST_F(Answers, ListAndTakeGoOldestFirstAndOnlyWhatCanBeContinued) {
  // Written as a restarted app finds it: #13 answered first; #3 and #4 can no longer be continued.
  test::write_file(answers_file(fx.data), R"({"answers":[
    {"sessionId":"S1","issueId":"acme/web#12","text":"blue","savedAt":"2026-12-18T07:05:00Z"},
    {"sessionId":"S1","issueId":"acme/web#3","text":"gone","savedAt":"2026-12-18T07:00:00Z"},
    {"sessionId":"S1","issueId":"acme/web#4","text":"done","savedAt":"2026-12-18T07:01:00Z"},
    {"sessionId":"S1","issueId":"acme/web#13","text":"either","savedAt":"2026-12-18T07:03:12Z"}]})");
  // By savedAt the order is #3, #4, #13, #12. The first two drop out, one for its missing worktree
  // and one because S5 continued it, which leaves #13 (07:03:12) before #12 (07:05:00) although
  // the file has them the other way round.
  const auto usable = list(fx.data);
  ASSERT_TRUE(usable) << usable.error();
  ASSERT_EQ(usable->size(), 2u);
  EXPECT_EQ((*usable)[0].issue_id, "acme/web#13");
  EXPECT_EQ((*usable)[1].issue_id, "acme/web#12");

  // A start without a checkout of the repository takes nothing.
  const std::string before = file_text();
  // The folder is the right checkout but stands under another repository's name, so the match goes
  // by the name.
  const auto none = take_next(fx.data, "S7", {{"acme/other", fx.repos.checkout.string()}});
  ASSERT_TRUE(none) << none.error();
  // Nothing to take is a success holding an empty optional, unlike the failure that an unreadable
  // file gives.
  EXPECT_FALSE(*none);
  EXPECT_EQ(file_text(), before);

  const std::map<std::string, std::string> workspaces{{"acme/web", fx.repos.checkout.string()}};
  const auto first = take_next(fx.data, "S7", workspaces);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  const supervisor::Continuation& c = **first;
  EXPECT_EQ(c.issue.issue_id, "acme/web#13");
  EXPECT_EQ(c.issue.repo, "acme/web");
  EXPECT_EQ(c.issue.number, 13u);
  EXPECT_EQ(c.issue.default_branch, "main");
  EXPECT_EQ(c.earlier_session_id, "S1");
  EXPECT_EQ(c.question, "Which palette for 13?");
  EXPECT_EQ(c.checkout, fx.repos.checkout);
  // The continuation goes on in the worktree and branch that S1 left, not in new ones.
  EXPECT_EQ(c.worktree, fx.data / "worktrees/S1/acme-web-issue-13");
  EXPECT_EQ(c.branch, "zun/S1/acme-web-issue-13");
  // This compares the note with the function that builds it, so it proves the arguments but not
  // the wording; the two checks after it pin the text itself.
  EXPECT_EQ(c.note, continuation_note("S1", "Which palette for 13?", "either",
                                      "NEEDS_INPUT: Which palette for 13?\n\nThe design names two."));
  EXPECT_TRUE(c.note.starts_with("This issue was worked on before, in session S1. The agent stopped to ask a question"));
  EXPECT_NE(c.note.find("\n\nThe question:\nWhich palette for 13?\n\nThe answer:\neither\n\nThe earlier report:\n"),
            std::string::npos);

  // Taken: out of the file, and the earlier item says who continues it.
  EXPECT_FALSE(lookup(fx.data)("S1", "acme/web#13"));
  const auto earlier = journal::read_record(fx.data, "S1");
  ASSERT_TRUE(earlier);
  // The second member is still empty here, while the #4 of SetUp has "draft PR #7" in it.
  EXPECT_EQ(earlier->items[1].continued_in, (journal::ContinuedIn{"S7", std::nullopt}));
  // The mark in the journal, not the answers file, is what refuses a new answer once the old one
  // has been taken out.
  EXPECT_EQ(save(fx.data, "S1", "acme/web#13", "again").error(), "acme/web#13 was already continued in S7.");

  const auto second = take_next(fx.data, "S7", workspaces);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->issue.issue_id, "acme/web#12");
  const auto third = take_next(fx.data, "S7", workspaces);
  ASSERT_TRUE(third);
  // #3 and #4 are still in the file, but neither can be continued, so a third call comes back
  // empty.
  EXPECT_FALSE(*third);
  // What cannot be continued stays in the file, out of every listing.
  EXPECT_EQ(load(fx.data)->size(), 2u);
  // load returns every stored answer, whereas list leaves out those that cannot be continued: 2
  // against 0 for the same file.
  EXPECT_TRUE(list(fx.data)->empty());
}

TEST_F(Answers, AnEarlierReportIsCutInTheNote) {
  const std::string note = continuation_note("S1", "Q?", "A.", std::string(5000, 'r'));
  // A run of exactly the limit is found and one longer is not, so the report was cut at
  // kEarlierReportLimit. This shows a cut only while the limit is below the 5,000 characters
  // passed in.
  EXPECT_NE(note.find(std::string(kEarlierReportLimit, 'r')), std::string::npos);
  EXPECT_EQ(note.find(std::string(kEarlierReportLimit + 1, 'r')), std::string::npos);
}

}  // namespace
}  // namespace zun::answers
