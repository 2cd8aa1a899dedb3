/*
 * Checks how a supervisor snapshot travels between memory, JSON text and the recovery file. Two
 * fixture builders supply known snapshots; the expected texts are written out in full, so key
 * order, nulls and spacing count as part of the format. The text tests write snapshots out and
 * parse them back, while the shared-snapshot tests apply a change and then compare both the memory
 * copy and the file with an expected value built separately. The later tests cover what surrounds
 * a change: a save cut short by a kill, readers on other threads, feeds of versions, and a change
 * that throws. Paths lie in a temporary folder, and the recovery file's parent folder does not
 * exist when a test starts.
 */
#include "supervisor/snapshot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>
#include <stdexcept>
#include <string>
#include <thread>

#include "fixtures/machine_words.h"
#include "fixtures/pipe_guard.h"
#include "fixtures/temp_dir.h"
#include "supervisor/state.h"

namespace zun::supervisor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The values are picked for the writer's edge cases: multi-byte UTF-8, quotes, line break, tab, a
// control character, a backslash, and one item with a pull request address beside one without.
// current_issue and failed_count stay unset so that a null and a zero show up as well. The two
// texts below spell out this same snapshot, so a change here must be made in both of them.
SupervisorSnapshot rich_snapshot() {
  SupervisorSnapshot s;
  s.phase = "running";
  s.session_id = "sess-1";
  s.completed_count = 1;
  // The largest 32-bit unsigned value; a writer that went through a signed int would print -1
  // here.
  s.needs_input_count = 4294967295u;
  s.message = "Claude Code is working on \xC3\xA9 \"q\"\n\ttab";
  s.items.push_back({"i1", "Fix \xE2\x9C\x93 bug", SessionItemStatus::Done, "https://github.com/a/b/issues/1",
                     "https://github.com/a/b/pull/2"});
  s.items.push_back({"i2", "Ctl \x01 \\", SessionItemStatus::NeedsInput, "u2", std::nullopt});
  return s;
}

constexpr const char* kRichCompact =
    R"json({"phase":"running","sessionId":"sess-1","currentIssue":null,"completedCount":1,"failedCount":0,)json"
    R"json("needsInputCount":4294967295,"message":"Claude Code is working on é \"q\"\n\ttab","items":[)json"
    R"json({"issueId":"i1","title":"Fix ✓ bug","status":"done","issueUrl":"https://github.com/a/b/issues/1",)json"
    R"json("pullRequestUrl":"https://github.com/a/b/pull/2"},)json"
    R"json({"issueId":"i2","title":"Ctl \u0001 \\","status":"needs_input","issueUrl":"u2","pullRequestUrl":null}]})json";

// Same keys in the same order, with two spaces of indent per level, one space after a colon and no
// line break at the end. The file tests compare the saved bytes with this text too, so it is the
// on-disk format as well.
constexpr const char* kRichPretty = R"json({
  "phase": "running",
  "sessionId": "sess-1",
  "currentIssue": null,
  "completedCount": 1,
  "failedCount": 0,
  "needsInputCount": 4294967295,
  "message": "Claude Code is working on é \"q\"\n\ttab",
  "items": [
    {
      "issueId": "i1",
      "title": "Fix ✓ bug",
      "status": "done",
      "issueUrl": "https://github.com/a/b/issues/1",
      "pullRequestUrl": "https://github.com/a/b/pull/2"
    },
    {
      "issueId": "i2",
      "title": "Ctl \u0001 \\",
      "status": "needs_input",
      "issueUrl": "u2",
      "pullRequestUrl": null
    }
  ]
})json";

TEST(SnapshotForms, IdleSnapshotCompactText) {
  EXPECT_EQ(to_compact_json(SupervisorSnapshot{}),
            R"({"phase":"idle","sessionId":null,"currentIssue":null,"completedCount":0,"failedCount":0,)"
            R"("needsInputCount":0,"message":null,"items":[]})");
}

TEST(SnapshotForms, SnapshotWithItemsAndNullsInBothForms) {
  EXPECT_EQ(to_compact_json(rich_snapshot()), kRichCompact);
  EXPECT_EQ(to_pretty_json(rich_snapshot()), kRichPretty);
}

TEST(SnapshotForms, StartedSnapshotPrettyFormHasEmptyItemsOnTheKeyLine) {
  SupervisorSnapshot s;
  s.phase = "running";
  s.session_id = "s";
  s.message = "Starting Codex\xE2\x80\xA6";
  EXPECT_EQ(to_pretty_json(s), "{\n"
                               "  \"phase\": \"running\",\n"
                               "  \"sessionId\": \"s\",\n"
                               "  \"currentIssue\": null,\n"
                               "  \"completedCount\": 0,\n"
                               "  \"failedCount\": 0,\n"
                               "  \"needsInputCount\": 0,\n"
                               "  \"message\": \"Starting Codex…\",\n"
                               "  \"items\": []\n"
                               "}");
}

// Two kinds of damage: 0xFF, which can occur nowhere in UTF-8, and 0xC3, which opens a two-byte
// sequence but here ends the string. Each must turn into one U+FFFD, the bytes EF BF BD, with the
// text around it kept.
TEST(SnapshotForms, InvalidUtf8IsReplacedInsteadOfFailing) {
  SupervisorSnapshot s;
  s.message = "bad \xFF byte";
  s.items.push_back({"i\xC3", "t", SessionItemStatus::Failed, "u", std::nullopt});
  const std::string compact = to_compact_json(s);
  // The replacement bytes sit in an ordinary literal between two raw ones, because \x is not an
  // escape inside a raw string; the compiler joins the three.
  EXPECT_NE(compact.find(R"("message":"bad )" "\xEF\xBF\xBD" R"( byte")"), std::string::npos) << compact;
  EXPECT_NE(compact.find(R"("issueId":"i)" "\xEF\xBF\xBD" R"(")"), std::string::npos) << compact;
  EXPECT_NO_THROW(to_pretty_json(s));
}

TEST(SnapshotReader, ReadsBothFormsBack) {
  // Both layouts must parse to the same value, so whitespace carries no meaning and the escapes
  // are undone exactly.
  for (const char* text : {kRichCompact, kRichPretty}) {
    const auto parsed = parse_snapshot(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, rich_snapshot());
  }
  // Round trip of the defaults: the nulls must come back as empty optionals, not as empty strings.
  const auto idle = parse_snapshot(to_pretty_json(SupervisorSnapshot{}));
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(*idle, SupervisorSnapshot{});
}

// What the reader lets pass: a missing items list counts as empty, a missing optional text equals
// null, unknown keys are skipped, and keys may come in any order. An expected value of `{}` is the
// default idle snapshot.
TEST(SnapshotReader, LenientCases) {
  struct Case {
    const char* name;
    const char* text;
    SupervisorSnapshot expected;
  };
  SupervisorSnapshot counters;
  counters.phase = "done";
  counters.completed_count = 4294967295u;
  counters.failed_count = 0;
  counters.needs_input_count = 7;
  SupervisorSnapshot with_item;
  with_item.phase = "failed";
  with_item.items.push_back({"a", "b", SessionItemStatus::Running, "c", std::nullopt});
  SupervisorSnapshot with_text;
  with_text.phase = "stopped";
  with_text.session_id = "s";
  with_text.message = "m";

  // Repetition is tolerated only where the key is unknown: "note" twice, or "x" twice inside it,
  // is fine, while a repeated known key such as "phase" is refused in the Rejections test.
  const Case cases[] = {
      {"items missing", R"({"phase":"idle","completedCount":0,"failedCount":0,"needsInputCount":0})", {}},
      {"optional texts null",
       R"({"phase":"idle","sessionId":null,"currentIssue":null,"message":null,"completedCount":0,"failedCount":0,)"
       R"("needsInputCount":0,"items":[]})",
       {}},
      {"extra key note",
       R"({"phase":"idle","note":"hello","completedCount":0,"failedCount":0,"needsInputCount":0})", {}},
      {"extra key given twice",
       R"({"phase":"idle","note":1,"note":{"x":1,"x":2},"completedCount":0,"failedCount":0,"needsInputCount":0})",
       {}},
      {"counter limits, keys in any order",
       R"({"needsInputCount":7,"failedCount":0,"completedCount":4294967295,"phase":"done"})", counters},
      {"item without pullRequestUrl, with an extra key",
       R"({"phase":"failed","completedCount":0,"failedCount":0,"needsInputCount":0,)"
       R"("items":[{"issueUrl":"c","status":"running","title":"b","issueId":"a","x":true}]})",
       with_item},
      {"item with pullRequestUrl null",
       R"({"phase":"failed","completedCount":0,"failedCount":0,"needsInputCount":0,)"
       R"("items":[{"issueId":"a","title":"b","status":"running","issueUrl":"c","pullRequestUrl":null}]})",
       with_item},
      {"whitespace around, texts set",
       " \n{\"phase\":\"stopped\",\"sessionId\":\"s\",\"message\":\"m\",\"completedCount\":0,\"failedCount\":0,"
       "\"needsInputCount\":0}\n ",
       with_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_snapshot(c.text);
    // Stops here on a failed parse, since the next check dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Every case must give an error, and the error must name the field, the variant or the kind of
// problem, so that whoever reads it can find the spot in the file.
TEST(SnapshotReader, Rejections) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected_part;  // the error must contain this
  };
  // A fragment without braces or outer commas, to be set into larger texts. It already holds
  // failedCount, so the "counter twice" case needs to add just one more in front of it.
  const std::string counters = R"("completedCount":0,"failedCount":0,"needsInputCount":0)";
  // The value goes in as bare JSON, so "1.0" becomes a number with a fraction part and "\"3\"" a
  // string.
  const auto with_counter = [](const std::string& value) {
    return R"({"phase":"idle","completedCount":)" + value + R"(,"failedCount":0,"needsInputCount":0})";
  };
  const auto with_item = [&](const std::string& item) {
    return R"({"phase":"idle",)" + counters + R"(,"items":[)" + item + "]}";
  };
  // The counter cases stand around the 32-bit range: 4294967295 is accepted in the lenient test,
  // 4294967296 is one too many, and 18446744073709551616 is 2^64, which does not fit 64 bits
  // either. 1.0 is refused although its value is whole. Names of statuses are matched with their
  // case, so "Done" is unknown.
  const Case cases[] = {
      {"missing failedCount", R"({"phase":"idle","completedCount":0,"needsInputCount":0})",
       "missing field `failedCount`"},
      {"missing phase", "{" + counters + "}", "missing field `phase`"},
      {"status paused", with_item(R"({"issueId":"a","title":"b","status":"paused","issueUrl":"c"})"),
       "unknown variant `paused`"},
      {"status in another case", with_item(R"({"issueId":"a","title":"b","status":"Done","issueUrl":"c"})"),
       "unknown variant `Done`"},
      {"phase twice", R"({"phase":"idle","phase":"done",)" + counters + "}", "duplicate field `phase`"},
      {"counter twice", R"({"phase":"idle","failedCount":1,)" + counters + "}", "duplicate field `failedCount`"},
      {"item field twice", with_item(R"({"issueId":"a","title":"b","title":"b","status":"done","issueUrl":"c"})"),
       "duplicate field `title`"},
      {"item without issueUrl", with_item(R"({"issueId":"a","title":"b","status":"done"})"),
       "missing field `issueUrl`"},
      {"counter -1", with_counter("-1"), "`completedCount`"},
      {"counter 4294967296", with_counter("4294967296"), "`completedCount`"},
      {"counter 1.5", with_counter("1.5"), "`completedCount`"},
      {"counter 1.0", with_counter("1.0"), "`completedCount`"},
      {"counter as text", with_counter("\"3\""), "`completedCount`"},
      {"counter null", with_counter("null"), "`completedCount`"},
      {"counter huge", with_counter("18446744073709551616"), "`completedCount`"},
      {"phase not text", R"({"phase":1,)" + counters + "}", "`phase`"},
      {"sessionId not text", R"({"phase":"idle","sessionId":5,)" + counters + "}", "`sessionId`"},
      {"items not an array", R"({"phase":"idle","items":{},)" + counters + "}", "`items`"},
      {"item not an object", with_item("1"), "items[0]"},
      {"not an object", "[]", "invalid type"},
      {"cut file", R"({"phase":"running","sessionId":"s)", "parse error"},
      {"empty", "", "parse error"},
      {"trailing text", R"({"phase":"idle",)" + counters + "} x", "parse error"},
      {"invalid UTF-8", "{\"phase\":\"\xFF\"," + counters + "}", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_snapshot(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(c.expected_part), std::string::npos) << parsed.error();
    // That prefix opens the messages of the nlohmann JSON library's exceptions; errors handed to
    // callers must not carry it.
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
}

// ---- operations on the shared snapshot --------------------------------------------------

SupervisorSnapshot two_claims_of_one_issue() {
  // The id "dup" stands at index 0, already done and with an address, and again at index 2, still
  // running, with another item between them. An operation that picked the first match, or both,
  // would therefore show. The tests below rely on these positions. The current issue is set so
  // that clearing it is visible.
  SupervisorSnapshot s;
  s.phase = "running";
  s.session_id = "s";
  s.current_issue = "dup";
  s.message = "Preparing t";
  s.items.push_back({"dup", "t", SessionItemStatus::Done, "u1", "https://pr/1"});
  s.items.push_back({"other", "o", SessionItemStatus::Running, "u2", std::nullopt});
  s.items.push_back({"dup", "t", SessionItemStatus::Running, "u3", std::nullopt});
  return s;
}

class SharedSnapshotOps : public ::testing::Test {
 protected:
  // Must stay declared before `file`, whose initializer uses it; members are initialized in the
  // order of their declaration.
  TempDir dir;
  fs::path file = dir / "data" / kRecoveryFileName;  // the parent does not exist yet

  // Takes a fresh copy for the comparison, so call it only when no other thread is still changing
  // the snapshot. It expects the file to match the latest change, which holds only if that change
  // was saved.
  void expect_file_holds(const SharedSnapshot& shared) {
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(read_file(file), to_pretty_json(shared.copy()));
  }
};

TEST_F(SharedSnapshotOps, FinishItemSettlesOnlyTheLatestEntryWithThatId) {
  SharedSnapshot shared(two_claims_of_one_issue());
  finish_item(shared, file, "dup", SessionItemStatus::Failed, std::nullopt);
  SupervisorSnapshot expected = two_claims_of_one_issue();
  // Only this one field may differ; comparing whole snapshots also proves that phase, message,
  // current issue and the older "dup" entry were left alone.
  expected.items[2].status = SessionItemStatus::Failed;
  EXPECT_EQ(shared.copy(), expected);
  expect_file_holds(shared);
}

TEST_F(SharedSnapshotOps, FinishItemReplacesTheAddressEvenWithNone) {
  SharedSnapshot shared(two_claims_of_one_issue());
  finish_item(shared, file, "dup", SessionItemStatus::Done, "https://pr/9");
  EXPECT_EQ(shared.copy().items[2].pull_request_url, "https://pr/9");
  finish_item(shared, file, "dup", SessionItemStatus::Done, std::nullopt);
  const SupervisorSnapshot after = shared.copy();
  EXPECT_EQ(after.items[2].pull_request_url, std::nullopt);
  EXPECT_EQ(after.items[2].status, SessionItemStatus::Done);
  EXPECT_EQ(after.items[0].pull_request_url, "https://pr/1");
  expect_file_holds(shared);
}

TEST_F(SharedSnapshotOps, FinishItemWithUnknownOrNearIdChangesNothingButWritesTheFile) {
  // Ids are compared exactly: a difference in case or a trailing space is enough to miss.
  for (const char* id : {"missing", "DUP", "dup "}) {
    SCOPED_TRACE(id);
    SharedSnapshot shared(two_claims_of_one_issue());
    // Takes away the file from the previous round, so that finding one afterwards proves this call
    // wrote it. In the first round there is nothing to remove, which is not an error.
    fs::remove(file);
    finish_item(shared, file, id, SessionItemStatus::Done, "https://pr/x");
    EXPECT_EQ(shared.copy(), two_claims_of_one_issue());
    expect_file_holds(shared);
  }
}

TEST_F(SharedSnapshotOps, IncrementRaisesExactlyOneCounter) {
  struct Case {
    Counter counter;
    std::uint32_t completed, failed, needs_input;
  };
  // Each case lists the three counters expected afterwards from a start of 3, 2 and 3;
  // Counter::Failed, for instance, must give 3, 3, 3.
  for (const Case& c : {Case{Counter::Completed, 4, 2, 3}, Case{Counter::Failed, 3, 3, 3},
                        Case{Counter::NeedsInput, 3, 2, 4}}) {
    // The fixture's counters are zero; starting from other values tells adding one apart from
    // setting to one.
    SupervisorSnapshot start = two_claims_of_one_issue();
    start.completed_count = 3;
    start.failed_count = 2;
    start.needs_input_count = 3;
    SharedSnapshot shared(start);
    increment(shared, file, c.counter, "dup finished; checking the queue.");
    SupervisorSnapshot expected = start;
    expected.completed_count = c.completed;
    expected.failed_count = c.failed;
    expected.needs_input_count = c.needs_input;
    // Counting a result also ends work on the current issue and replaces the message, while the
    // phase stays "running".
    expected.current_issue.reset();
    expected.message = "dup finished; checking the queue.";
    EXPECT_EQ(shared.copy(), expected);
    expect_file_holds(shared);
  }
}

TEST_F(SharedSnapshotOps, SessionEndAndWorkerFailureChanges) {
  struct Case {
    const char* phase;
    bool stop;
    const char* message;
  };
  // The phase is stored as passed, whereas the flag goes with the message: false with the empty
  // queue, true with the stop after the current issue.
  for (const Case& c : {Case{"done", false, "The ready queue is empty."},
                        Case{"stopped", true, "Stopped after the current issue."}}) {
    SharedSnapshot shared(two_claims_of_one_issue());
    update_snapshot_ended(shared, file, c.phase, c.stop);
    SupervisorSnapshot expected = two_claims_of_one_issue();
    expected.phase = c.phase;
    expected.current_issue.reset();
    expected.message = c.message;
    EXPECT_EQ(shared.copy(), expected);
    expect_file_holds(shared);
  }
  SharedSnapshot shared(two_claims_of_one_issue());
  // Here the caller supplies the message, which must be stored unaltered, and the phase "failed"
  // is set by the function itself. Items and counters keep their values.
  update_snapshot_failed(shared, file, test::on_this_machine("Git is not available on this Mac."));
  SupervisorSnapshot expected = two_claims_of_one_issue();
  expected.phase = "failed";
  expected.current_issue.reset();
  expected.message = test::on_this_machine("Git is not available on this Mac.");
  EXPECT_EQ(shared.copy(), expected);
  expect_file_holds(shared);
}

TEST_F(SharedSnapshotOps, PersistOverwritesInPlaceWithoutFinalLineBreak) {
  // Far longer than the text of an idle snapshot, so old content that was not cut off would remain
  // as a tail of x's and fail the comparison.
  write_file(file, std::string(5000, 'x'));
  persist_snapshot(file, SupervisorSnapshot{});
  const std::string written = read_file(file);
  EXPECT_EQ(written, to_pretty_json(SupervisorSnapshot{}));
  // Checked apart from the comparison above, which would still pass if to_pretty_json itself began
  // to end with a line break.
  EXPECT_NE(written.back(), '\n');
  // Nothing but the target in the folder: no temporary file left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// Sorted because a directory iterator gives entries in no specified order. Hidden names are
// included, so a leftover temporary file shows up whatever it is called.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SharedSnapshotOps, PersistReplacesWhateverSitsAtThePathWithoutFollowingIt) {
  // Neither creating a link nor mkfifo makes missing parent folders.
  fs::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // The target of the first link. Its text must be the same after every case, as a save that wrote
  // through the link would change it.
  const fs::path outside = dir.write("outside.txt", "outside the data folder");
  const Case cases[] = {
      {"a symbolic link to a file elsewhere", [&] { fs::create_symlink(outside, file); }},
      {"a dangling symbolic link", [&] { fs::create_symlink(dir / "nowhere.json", file); }},
      {"a pipe nobody reads", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"an older regular file", [&] { write_file(file, std::string(5000, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the entry itself, not what a link points to. Without this the links and the pipe
    // could not be created, since the name would still be taken by the file from the previous
    // case.
    fs::remove(file);
    c.plant();
    // Opening a pipe for writing blocks until somebody reads it, so a save that opened the path
    // directly would stall the test; hence the guard around the call.
    test::without_hanging_on(file, [&] { persist_snapshot(file, rich_snapshot()); });
    // symlink_status does not follow links; a plain status call would report a link to a regular
    // file as regular and miss that it is still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(read_file(file), kRichPretty);
    EXPECT_EQ(read_file(outside), "outside the data folder");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir / "nowhere.json"));
    EXPECT_EQ(folder_entries(file.parent_path()), std::vector<std::string>{kRecoveryFileName});
  }
  // Created with the permissions of any new file: 0666 less the creation mask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // With a mask of 022 this means 0644. A file left at 0600, the mode mkstemp gives, would fail.
  // The mask can only be read by setting a new one, which is why it is set and put straight back
  // above.
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(SharedSnapshotOps, AFailedReplaceLeavesNoTemporaryFile) {
  // A folder at the path cannot be renamed over.
  fs::create_directories(file / "inside");
  // The call has to return normally even though the save cannot succeed; an exception would fail
  // the test.
  persist_snapshot(file, rich_snapshot());
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(folder_entries(file.parent_path()), std::vector<std::string>{kRecoveryFileName});
}

TEST_F(SharedSnapshotOps, AProcessKilledWhileSavingLeavesACompleteFile) {
  // A child saves two snapshots of different sizes in turns until it is killed;
  // whenever it dies, the file holds one of them whole.
  SupervisorSnapshot small = rich_snapshot();
  // With 200 more items this text is much longer than the small one, so a mixture of both, or a
  // shortened one, would not parse or would equal neither.
  SupervisorSnapshot large = rich_snapshot();
  for (int i = 0; i < 200; ++i)
    large.items.push_back({"iss_" + std::to_string(i), "Title " + std::to_string(i), SessionItemStatus::Done,
                           "https://github.com/a/b/issues/" + std::to_string(i), std::nullopt});
  // Puts a complete file in place first, since a child may be killed before it finishes its first
  // save.
  persist_snapshot(file, small);
  // A fixed seed gives the same series of delays on each run with the same standard library.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot go on into the rest of the test as a second
      // copy of the runner. It starts with the large snapshot, as n is 0 at first.
      for (unsigned n = 0;; ++n) persist_snapshot(file, n % 2 ? small : large);
    }
    // Between 0.2 and 8 milliseconds, so that the kills land at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 8000)(random)));
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waits until the child is really gone; only then is it certain that nothing touches the file
    // while it is read. It also keeps dead children from piling up over the 40 rounds.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string bytes = read_file(file);
    auto parsed = parse_snapshot(bytes);
    ASSERT_TRUE(parsed.has_value()) << "round " << round << ": " << parsed.error() << " (" << bytes.size()
                                    << " bytes)";
    // Parsing alone is not enough: the content must be exactly one of the two snapshots.
    EXPECT_TRUE(*parsed == small || *parsed == large) << "round " << round;
  }
}

TEST_F(SharedSnapshotOps, UnwritableFolderStillChangesMemory) {
  // A parent that is a regular file stops the write even for root.
  const fs::path blocker = dir.write("blocker", "not a folder");
  // The path leads through a regular file, so the folder "data" cannot be created below it.
  const fs::path bad = blocker / "data" / kRecoveryFileName;
  SharedSnapshot shared(two_claims_of_one_issue());
  // Four changes in a row, none of which can be saved. Each must still take effect in memory, so
  // the last phase is "failed", replacing the "done" set just before it.
  finish_item(shared, bad, "dup", SessionItemStatus::NeedsInput, std::nullopt);
  increment(shared, bad, Counter::NeedsInput, "dup needs input; continuing.");
  update_snapshot_ended(shared, bad, "done", false);
  update_snapshot_failed(shared, bad, "boom");
  const SupervisorSnapshot after = shared.copy();
  EXPECT_EQ(after.items[2].status, SessionItemStatus::NeedsInput);
  EXPECT_EQ(after.needs_input_count, 1u);
  EXPECT_EQ(after.phase, "failed");
  EXPECT_EQ(after.message, "boom");
  EXPECT_EQ(read_file(blocker), "not a folder");

  SupervisorState state;
  SupervisorSnapshot next = two_claims_of_one_issue();
  // replace takes the data folder rather than the file path, so here the regular file itself
  // stands in the folder's place.
  state.replace(next, blocker);
  EXPECT_EQ(*state.inspect(), next);
}

TEST_F(SharedSnapshotOps, ReadersNeverSeeHalfAChange) {
  SharedSnapshot shared;
  constexpr std::uint32_t kChanges = 100;
  // Each change touches three fields that must agree: the count equals the number of items, and
  // the message equals the id of the last one. A copy taken in the middle of a change would break
  // one of these.
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < kChanges; ++i) {
      shared.modify(
          [&](SupervisorSnapshot& s) {
            s.items.push_back({std::to_string(i), "t", SessionItemStatus::Done, "u", std::nullopt});
            s.completed_count = static_cast<std::uint32_t>(s.items.size());
            s.message = std::to_string(i);
          },
          &file);
    }
  });
  // Copies without pause while the writer runs, and ends once the count reaches 100, the state
  // after the last change.
  for (;;) {
    const SupervisorSnapshot seen = shared.copy();
    ASSERT_EQ(seen.completed_count, seen.items.size());
    if (!seen.items.empty()) {
      EXPECT_EQ(seen.message, seen.items.back().issue_id);
    }
    if (seen.completed_count == kChanges) break;
  }
  // The last version can be seen in memory before the writer's call has returned; after the join
  // its file write is over as well.
  writer.join();
  expect_file_holds(shared);
}

TEST_F(SharedSnapshotOps, AVersionOnceTakenNeverChanges) {
  SharedSnapshot shared(two_claims_of_one_issue());
  // Held across the change below, so that the old version can be examined after a newer one has
  // replaced it.
  const SnapshotRef before = shared.current();
  EXPECT_EQ(shared.current(), before);  // no change, the same version: nothing copied
  EXPECT_EQ(before->compact_json(), to_compact_json(two_claims_of_one_issue()));
  // Compares addresses, not contents: both calls must return the same stored string.
  EXPECT_EQ(&before->compact_json(), &shared.current()->compact_json());  // made once, kept

  finish_item(shared, file, "other", SessionItemStatus::Done, std::nullopt);
  const SnapshotRef after = shared.current();
  EXPECT_EQ(after->number(), before->number() + 1);
  // The cast compares only the snapshot fields, leaving out what a version adds to them, such as
  // its number.
  EXPECT_EQ(static_cast<const SupervisorSnapshot&>(*before), two_claims_of_one_issue());
  EXPECT_EQ(before->compact_json(), to_compact_json(two_claims_of_one_issue()));
  EXPECT_EQ(after->items[1].status, SessionItemStatus::Done);
  EXPECT_EQ(after->compact_json(), to_compact_json(*after));
  expect_file_holds(shared);
}

TEST_F(SharedSnapshotOps, AFeedGetsEveryVersionInOrder) {
  SharedSnapshot shared;
  // Subscribed before the writer starts, so the feed begins with the unchanged snapshot, numbered
  // 0.
  const auto feed = shared.subscribe();
  constexpr int kChanges = 300;
  // The changes come far quicker than the reader takes them.
  std::thread writer([&] {
    // Gives the file to every 50th change only, six of the 300; versions must reach the feed
    // whether or not a change is saved.
    for (int i = 1; i <= kChanges; ++i)
      shared.modify([&](SupervisorSnapshot& s) { s.message = std::to_string(i); }, i % 50 == 0 ? &file : nullptr);
  });
  // Joining before the first read means that the feed has to hold all 301 versions by then; one
  // that kept just the newest would fail below.
  writer.join();
  EXPECT_EQ(feed->next()->message, std::nullopt);  // the version current at subscription
  for (int i = 1; i <= kChanges; ++i) {
    const SnapshotRef version = feed->next();
    ASSERT_EQ(version->message, std::to_string(i));
    // Numbers go up by one per change from 0, so change i yields version i.
    EXPECT_EQ(version->number(), static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(feed->next_for(std::chrono::milliseconds(1)), nullptr);  // nothing more came
  // A later subscriber starts at the version current then.
  const auto other = shared.subscribe();
  shared.modify([](SupervisorSnapshot& s) { s.phase = "done"; });
  // First the version current at subscription, whose message is "300", then the change made
  // afterwards. The 300 versions before it are not replayed.
  EXPECT_EQ(other->next()->message, std::to_string(kChanges));
  EXPECT_EQ(other->next()->phase, "done");
}

TEST_F(SharedSnapshotOps, AClosedFeedStillGivesWhatCameBeforeThenEnds) {
  SharedSnapshot shared;
  const auto feed = shared.subscribe();
  // A reader waiting for the next version is let go by the close.
  std::thread reader([&] {
    std::vector<std::string> phases;
    while (const auto version = feed->next()) phases.push_back(version->phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"idle", "running"}));
  });
  shared.modify([](SupervisorSnapshot& s) { s.phase = "running"; });
  // Versions the feed holds when it closes are still read, in order.
  feed->close();
  // Returns only if the close wakes a reader that is waiting in next(); otherwise the test would
  // hang here.
  reader.join();
  // The end is lasting: asking again gives null at once instead of waiting.
  EXPECT_EQ(feed->next(), nullptr);
}

// A change that throws may leave the snapshot half altered, so from then on any use that needs the
// lock must end the process rather than hand out such a state.
TEST(SharedSnapshotPoison, AFailedChangeBreaksTheLockForGood) {
  // The threadsafe style starts the test program afresh for the death test instead of going on
  // from a plain fork, which matters because other tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SharedSnapshot shared;
        try {
          // Alters a field before throwing, so there is a half-made change that the copy below
          // must not return.
          shared.modify([](SupervisorSnapshot& s) {
            s.phase = "half";
            throw std::runtime_error("change failed");
          });
        } catch (const std::runtime_error&) {
        }
        (void)shared.copy();
      },
      "supervisor state poisoned");
  // The same rule through the other way in: the state's shared handle is poisoned, and then a
  // regular operation, not a plain copy, runs into it.
  EXPECT_DEATH(
      {
        SupervisorState state;
        try {
          state.shared()->modify([](SupervisorSnapshot&) { throw std::runtime_error("change failed"); });
        } catch (const std::runtime_error&) {
        }
        TempDir d;
        finish_item(*state.shared(), d / "f.json", "x", SessionItemStatus::Done, std::nullopt);
      },
      "supervisor state poisoned");
}

// The call that fails passes its own exception on to the caller; the process ends only when the
// snapshot is used again, which this test does not do.
TEST(SharedSnapshotPoison, TheFailureReachesTheFirstCaller) {
  SharedSnapshot shared;
  EXPECT_THROW(shared.modify([](SupervisorSnapshot&) { throw std::runtime_error("change failed"); }),
               std::runtime_error);
}

// ---- SupervisorState --------------------------------------------------------------------

TEST(SupervisorStateBasics, StartsIdle) {
  SupervisorState state;
  EXPECT_EQ(to_compact_json(*state.inspect()),
            R"({"phase":"idle","sessionId":null,"currentIssue":null,"completedCount":0,"failedCount":0,)"
            R"("needsInputCount":0,"message":null,"items":[]})");
}

// Missing parent folders must be created, two levels of them here. The file name is written out
// instead of taken from the constant, so a change of the name on disk fails this test.
TEST(SupervisorStateBasics, ReplaceInstallsAndWritesTheRecoveryFile) {
  TempDir dir;
  const fs::path data = dir / "nested" / "data";
  SupervisorState state;
  state.replace(rich_snapshot(), data);
  EXPECT_EQ(*state.inspect(), rich_snapshot());
  EXPECT_EQ(read_file(data / "zun-supervisor.json"), kRichPretty);
  // The other handle sees the same snapshot.
  EXPECT_EQ(state.shared()->copy(), rich_snapshot());
}

}  // namespace
}  // namespace zun::supervisor
