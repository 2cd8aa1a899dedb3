// The journal files on disk: names, the stored form, atomic writes, listing,
// pruning, the recovery mark and the log tail.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "fixtures/machine_words.h"
#include "fixtures/temp_dir.h"
#include "journal/agent_log.h"
#include "journal/history.h"
#include "supervisor/item_outcome.h"

namespace zun::journal {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so a comparison
// with 0600 also fails on a stray special bit. If stat fails, the expectation reports the path and
// the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Builds a running session with one claimed issue; session and item share the start time. Fields
// not set here keep their defaults, and later expectations depend on that: phase "running", counts
// of 0, no end time. The quotes in the title make every round trip pass through JSON escaping.
HistoryRecord sample(const std::string& id = "S1", const std::string& started = "2026-12-15T08:00:00Z") {
  HistoryRecord r;
  r.session_id = id;
  r.agent = "claude";
  r.started_at = started;
  HistoryItem item;
  item.issue_id = "iss_1";
  item.repo = "acme/web";
  item.number = 1;
  item.title = "Fix \"it\"";
  item.issue_url = "https://github.com/acme/web/issues/1";
  item.started_at = started;
  r.items.push_back(item);
  return r;
}

// Sorted because directory_iterator promises no order. Dot files are included, so a temporary file
// left behind by a write would show up in the result.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JournalNames, StayInsideTheirFolderAndNeverShareAFile) {
  EXPECT_EQ(journal_name("S1"), "S1");
  EXPECT_EQ(journal_name("a1b2-c3"), "a1b2-c3");
  // The form of a rewritten id: a readable part that may be empty, an underscore, then 16
  // lowercase hex digits. Since regex_match must cover the whole name, a slash or a dot anywhere
  // makes it fail.
  const std::regex hashed("[A-Za-z0-9-]*_[0-9a-f]{16}");
  std::set<std::string> names;
  // Ids chosen to collide under simpler schemes: dropping odd characters would turn "a/b" and
  // "ab_" into "ab", and cutting long ids short would merge the two alphabets, which differ in
  // their last letter. The empty id must still yield a usable file name.
  for (const char* id : {"a/b", "ab_", "ab", "..", "../..", "/", "", "abcdefghijklmnopqrstuvwxyz",
                         "abcdefghijklmnopqrstuvwxyZ", "Sess:2024/07 run#1_abcdefghijklmnop"}) {
    const std::string name = journal_name(id);
    // insert reports false in second when the name is already in the set, which means two
    // different ids would share one file.
    EXPECT_TRUE(names.insert(name).second) << id << " shares " << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << id;
    EXPECT_NE(name, "..") << id;
    EXPECT_FALSE(name.empty()) << id;
    // An id may be kept as it is, but once it is changed it must carry the hash; a cleaned-up name
    // without one could equal another session's plain id.
    if (name != id) {
      EXPECT_TRUE(std::regex_match(name, hashed)) << id << " -> " << name;
    }
  }
  TempDir data;
  // Comparing the parent folder proves that the whole id became a single path component: with
  // "../../etc/x" used as given, the parent would be some other folder.
  EXPECT_EQ(history_file(data.path(), "../../etc/x").parent_path(), data / "history");
  EXPECT_EQ(session_logs_folder(data.path(), "..").parent_path(), data / "logs");
  // The repo is cleaned as well: in "../.." the dots go and the slash becomes "-", which joined to
  // "-issue-3" gives "--issue-3.log". In the same way "acme/web" issue 1 gives
  // "acme-web-issue-1.log".
  EXPECT_EQ(agent_log_file(data.path(), "S1", "../..", 3), data / "logs/S1/--issue-3.log");
}

TEST(OutcomeLine, SaysWhyInOneLine) {
  // An expected nullopt stands for a report that has no text besides its marker, as opposed to an
  // empty line.
  struct Case {
    std::string report;
    std::optional<std::string> expected;
  };
  // Text after the marker on its own line wins; a bare marker hands over to the next line with
  // text, without its heading signs and outer spaces. A report without a marker gives its first
  // line. In the last case the limit counts from after "FAILED: ", so 600 letters become 500 plus
  // the notice.
  const Case cases[] = {
      {"NEEDS_INPUT: Which port should it use?\n\nDetails.", "Which port should it use?"},
      {"\n\n  FAILED:   The tests do not build.  \r\nMore", "The tests do not build."},
      {"DONE\n\n## Added the dark theme.\n- more", "Added the dark theme."},
      {"DONE", std::nullopt},
      {"NEEDS_INPUT:\nWhich one?", "Which one?"},
      {"", std::nullopt},
      {"The agent did not return the required marker.\n\nDONE.", "The agent did not return the required marker."},
      {"FAILED: " + std::string(600, 'x'), std::string(500, 'x') + "\n\n[Report truncated by zun.velto]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_line(c.report), c.expected) << c.report;
}

TEST(JournalFile, IsReplacedAtomicallyAndReadBack) {
  TempDir data;
  HistoryRecord record = sample();
  // A line break and a non-ASCII letter in the report have to survive the stored form for the
  // comparison of whole records below to hold.
  record.items[0].report = "NEEDS_INPUT: Which?\n\u00e9";
  record.items[0].worktree_path = (data / "worktrees/S1/acme-web-issue-1").string();
  // Rewriting the same session five times exercises replacing an existing file, not just creating
  // one. The last pass leaves completed_count at 4, the number the summary further down expects.
  for (int i = 0; i < 5; ++i) {
    record.completed_count = i;
    ASSERT_TRUE(write_record(data.path(), record));
  }
  // The exact listing shows that no temporary file from the five writes stayed beside the journal.
  EXPECT_EQ(folder_entries(data / "history"), std::vector<std::string>{"S1.json"});
  // Journals hold reports and local paths, so the file and its folder must be open to their owner
  // alone.
  EXPECT_EQ(mode_of(data / "history/S1.json"), 0600u);
  EXPECT_EQ(mode_of(data / "history"), 0700u);
  auto back = read_record(data.path(), "S1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);

  // The command form adds whether the worktree is still there, answered when read.
  EXPECT_EQ(record_json(*back)["items"][0]["worktreeExists"], false);
  // The same record in memory answers differently once the folder exists, so the check happens in
  // record_json and not in read_record.
  fs::create_directories(data / "worktrees/S1/acme-web-issue-1");
  EXPECT_EQ(record_json(*back)["items"][0]["worktreeExists"], true);
  // ordered_json iterates in insertion order, so the comparisons below pin the order of the
  // members as well as their names. They also show that optional members such as attempts or
  // continuedIn are absent from a record that has none.
  const auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (const auto& [key, _] : j.items()) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(record_json(*back)),
            (std::vector<std::string>{"sessionId", "agent", "startedAt", "endedAt", "phase", "message",
                                      "completedCount", "failedCount", "needsInputCount", "interrupted", "items"}));
  EXPECT_EQ(keys(record_json(*back)["items"][0]),
            (std::vector<std::string>{"issueId", "repo", "number", "title", "issueUrl", "status", "report",
                                      "outcomeLine", "branch", "worktreePath", "worktreeExists", "logPath",
                                      "logIncomplete", "pullRequestUrl", "startedAt", "endedAt"}));
  // The summary carries itemCount in place of the items, so a list of sessions need not include
  // their reports. Unset values appear as null and are not left out.
  EXPECT_EQ(summary_json(*back).dump(),
            R"({"sessionId":"S1","agent":"claude","startedAt":"2026-12-15T08:00:00Z","endedAt":null,"phase":"running",)"
            R"("message":null,"completedCount":4,"failedCount":0,"needsInputCount":0,"itemCount":1})");
}

TEST(JournalFile, UnknownOrForeignSessionsAreNotRead) {
  TempDir data;
  // The id needs rewriting, so its file name alone cannot tell whose journal it is; the reader has
  // to compare the id stored inside.
  ASSERT_TRUE(write_record(data.path(), sample("a/b")));
  // A file under another id's name (as a hash collision would give) is not that id's.
  fs::copy_file(history_file(data.path(), "a/b"), history_file(data.path(), "x/y"));
  // A journal just outside the history folder, where "../evil" would lead.
  test::write_file(data / "evil.json", to_file_json(sample("../evil")));
  // "x/y" finds a file that names another session, "ab" is "a/b" without its slash, "S404" has no
  // file, "../evil" would leave the folder, and the empty id must not match anything. The caller
  // gets the same answer for each, with the id as it was asked for.
  for (const char* id : {"x/y", "ab", "S404", "../evil", ""}) {
    auto result = read_record(data.path(), id);
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), "No ZUN session " + std::string(id) + test::on_this_machine(" is recorded on this Mac."));
  }
  EXPECT_TRUE(read_record(data.path(), "a/b"));
  // Asking for a log goes through the session lookup first, so an unknown session is reported as
  // such and not as a missing log.
  EXPECT_TRUE(read_agent_log(data.path(), "S404", "iss_1").error().starts_with("No ZUN session S404"));
}

TEST(JournalFile, ListsNewestFirstAndPrunesPastTheLimit) {
  TempDir data;
  // Spreads the sessions one hour apart, 24 to a day: i = 102 gives day 1 + 4 and hour 6, so
  // "2026-12-05T06:00:00Z". The zero-padded fields make text order equal to time order.
  const auto started = [](int i) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "2026-12-%02dT%02d:00:00Z", 1 + i / 24, i % 24);
    return std::string(buffer);
  };
  // 103 sessions are three more than the limit of 100. Ordering by id would fail here, since
  // "S100" sorts before "S2" as text; the start time has to decide.
  for (int i = 0; i < 103; ++i) {
    const std::string id = "S" + std::to_string(i);
    ASSERT_TRUE(write_record(data.path(), sample(id, started(i))));
    test::write_file(session_logs_folder(data.path(), id) / "acme-web-issue-1.log", "log");
    fs::create_directories(data / "worktrees" / id / "acme-web-issue-1");
  }
  // A write that died before its rename, long ago, and one in progress now.
  test::write_file(data / "history/.S1.json.1-1.tmp", "{");
  // The file was created a moment ago, so its time is set back an hour to make it look abandoned.
  // The S2 file below keeps its fresh time and must be left for the write that may still rename
  // it.
  fs::last_write_time(data / "history/.S1.json.1-1.tmp", fs::file_time_type::clock::now() - std::chrono::hours(1));
  test::write_file(data / "history/.S2.json.1-2.tmp", "{");
  // Not a journal name: never a key to delete anything.
  test::write_file(data / "history/...json", "{}");

  prune(data.path());
  const auto records = list_records(data.path());
  // Neither the remaining temporary file nor "...json" counts as a record, otherwise the size
  // would not be exactly 100.
  ASSERT_EQ(records.size(), 100u);
  EXPECT_EQ(records.front().session_id, "S102");
  EXPECT_EQ(records.back().session_id, "S3");
  // S0 to S2 started first, so they lose their journal and their logs. Their worktrees must stay,
  // because they can hold work that exists nowhere else.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "S" + std::to_string(i);
    EXPECT_FALSE(fs::exists(history_file(data.path(), id))) << id;
    EXPECT_FALSE(fs::exists(session_logs_folder(data.path(), id))) << id;
    EXPECT_TRUE(fs::is_directory(data / "worktrees" / id / "acme-web-issue-1")) << id;
  }
  // S3 is the oldest session kept, so an error of one at the limit would show here.
  EXPECT_TRUE(fs::exists(session_logs_folder(data.path(), "S3") / "acme-web-issue-1.log"));
  EXPECT_FALSE(fs::exists(data / "history/.S1.json.1-1.tmp"));
  EXPECT_TRUE(fs::exists(data / "history/.S2.json.1-2.tmp"));
  // Without ".json" this name leaves "..", and the log folder of a session called that would be
  // "logs/..", the data folder itself. The file and "logs" still being there shows that pruning
  // did not use it as an id.
  EXPECT_TRUE(fs::exists(data / "history/...json"));
  EXPECT_TRUE(fs::is_directory(data / "logs"));
}

TEST(JournalFile, RecoveryMarksTheInterruptedSession) {
  TempDir data;
  HistoryRecord record = sample();
  record.items[0].status = "done";
  record.items[0].ended_at = "2026-12-15T08:05:00Z";
  // Copied from the finished item, so the end time has to be cleared again for it to count as
  // still running.
  HistoryItem running = record.items[0];
  running.issue_id = "iss_2";
  running.status = "running";
  running.ended_at.reset();
  record.items.push_back(running);
  ASSERT_TRUE(write_record(data.path(), record));
  // Recovery has no record of when the process died and uses the journal's last write as the end.
  // The file time is therefore set to 8 * 3600 + 7 * 60 seconds after midnight, 08:07, which is
  // the end time expected below. It must be set after write_record, which would renew it.
  fs::last_write_time(history_file(data.path(), "S1"),
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::sys_days{
                          std::chrono::December / 15 / 2026}} + std::chrono::seconds(8 * 3600 + 7 * 60)));

  mark_interrupted(data.path(), "S1", "The previous app process ended.");
  auto back = read_record(data.path(), "S1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->phase, "failed");
  EXPECT_TRUE(back->interrupted);
  EXPECT_EQ(back->message, "The previous app process ended.");
  EXPECT_EQ(back->ended_at, "2026-12-15T08:07:00Z");
  // An item that had already ended keeps its status and gains no outcome line; the interruption is
  // written to the running one.
  EXPECT_EQ(back->items[0].status, "done");
  EXPECT_EQ(back->items[0].outcome_line, std::nullopt);
  EXPECT_EQ(back->items[1].status, "failed");
  EXPECT_EQ(back->items[1].outcome_line, kInterruptedOutcome);
  EXPECT_EQ(back->items[1].ended_at, "2026-12-15T08:07:00Z");

  // No journal (a session from before journals existed): nothing is written.
  mark_interrupted(data.path(), "S2", "x");
  EXPECT_FALSE(fs::exists(history_file(data.path(), "S2")));
}

TEST(AgentLogTail, AnswersTheLastBytesOfTheLatestClaim) {
  TempDir data;
  HistoryRecord record = sample();
  // Two items now carry iss_1 with different numbers, so they lead to different log files. The
  // later one must be chosen, and a log is created for number 2 alone, so picking the first claim
  // would fail.
  record.items.push_back(record.items[0]);  // the same issue claimed again
  record.items[1].number = 2;               // (a second claim gets its own folder)
  // A stored log path marks that the agent has started, but its text is not followed: the file
  // that is read is worked out from session, repo and number, as whole->path confirms below. An
  // edited journal therefore cannot point the reader elsewhere.
  record.items[1].log_path = "/anything/the/file/says";
  // Copied from the first item, which has no log path, so this issue counts as claimed but not yet
  // started.
  HistoryItem waiting = record.items[0];
  waiting.issue_id = "iss_9";
  record.items.push_back(waiting);
  ASSERT_TRUE(write_record(data.path(), record));
  const fs::path log = agent_log_file(data.path(), "S1", "acme/web", 2);
  test::write_file(log, "first line\nzweite Zeile \u00e4\u00e4\nend\n");

  auto whole = read_agent_log(data.path(), "S1", "iss_1");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->text, "first line\nzweite Zeile \u00e4\u00e4\nend\n");
  EXPECT_EQ(whole->path, log.string());
  EXPECT_EQ(whole->size, std::string("first line\nzweite Zeile \u00e4\u00e4\nend\n").size());
  EXPECT_FALSE(whole->truncated);

  // Cut inside the second "ä": the text starts at the next whole character.
  auto tail = read_agent_log(data.path(), "S1", "iss_1", 6);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, "\nend\n");
  EXPECT_TRUE(tail->truncated);
  // Neither byte can occur in UTF-8. Each becomes its own U+FFFD, so the text can still be put
  // into JSON.
  test::write_file(log, "ok \xff\xfe\n");
  EXPECT_EQ(read_agent_log(data.path(), "S1", "iss_1")->text, "ok \uFFFD\uFFFD\n");

  // Three reasons for having no log get three answers: the issue is not in the session, its agent
  // has not started, or the file has been removed since.
  EXPECT_EQ(read_agent_log(data.path(), "S1", "iss_7").error(), "ZUN session S1 worked on no issue iss_7.");
  EXPECT_EQ(read_agent_log(data.path(), "S1", "iss_9").error(),
            "The agent has not started on iss_9 in ZUN session S1, so it has no log yet.");
  fs::remove(log);
  EXPECT_EQ(read_agent_log(data.path(), "S1", "iss_1").error(),
            test::on_this_machine("The agent log of iss_1 is no longer on this Mac: ") + log.string());
}

// A journal file that is there but does not read as a session record is listed and
// answered as unreadable, never passed over as if it did not exist.
TEST(JournalFile, CorruptJournalsAreListedAndAnsweredAsUnreadable) {
  // One damaged journal: the name serves as its session id, and reason is compared as a prefix
  // because the JSON parser's own wording may follow it.
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;  // the start of it
  };
  const std::string whole = to_file_json(sample("T"));
  // Edits the stored form of a valid record, so each case differs from a good file in one place.
  // The searched text must match the writer's spacing exactly; if it is not found, replace throws
  // std::out_of_range and the case cannot pass unnoticed.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = to_file_json(sample("T"));
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The cases run from no content, through broken JSON and JSON of the wrong kind, to single bad
  // fields. Counts are bounded on both sides: 4294967296 is one more than the largest 32-bit
  // unsigned value and must be refused, not wrapped to 0. Errors inside an item also name its
  // index.
  const Case cases[] = {
      {"empty", "", "the file is empty"},
      {"blank", " \n", "the file is empty"},
      {"truncated", whole.substr(0, whole.size() / 2), "it is not complete JSON: "},
      {"array", "[1,2]", "it holds a JSON array, not a session record"},
      {"text", "\"S1\"", "it holds a JSON string, not a session record"},
      {"no-id", with(R"("sessionId": "T",)", ""), "missing field `sessionId`"},
      {"item-no-id", with(R"("issueId": "iss_1",)", ""), "missing field `issueId` in items[0]"},
      {"negative", with(R"("completedCount": 0)", R"("completedCount": -5)"),
       "invalid value for `completedCount`: -5 is not an integer from 0 to 4294967295"},
      {"too-big", with(R"("failedCount": 0)", R"("failedCount": 4294967296)"),
       "invalid value for `failedCount`: 4294967296 is not an integer from 0 to 4294967295"},
      {"fraction", with(R"("needsInputCount": 0)", R"("needsInputCount": 1.5)"),
       "invalid value for `needsInputCount`: 1.5 is not an integer"},
      {"item-number", with(R"("number": 1)", R"("number": -1)"), "invalid value for `number` in items[0]: -1"},
      {"wrong-type", with(R"("phase": "running")", R"("phase": 3)"), "invalid type for `phase`: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    // A sound journal next to the damaged one shows that one bad file does not hide the others.
    ASSERT_TRUE(write_record(data.path(), sample("S2")));
    // The name the file would have for a session of that id.
    test::write_file(history_file(data.path(), c.name), c.bytes);
    auto parsed = parse_record(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(c.reason)) << parsed.error();

    auto read = read_record(data.path(), c.name);
    ASSERT_FALSE(read);
    // The reader passes on the parser's reason behind a fixed opening, and read_agent_log returns
    // that same sentence, so the cause is not lost on the way.
    EXPECT_EQ(read.error(), "The journal of " + c.name + " cannot be read: " + parsed.error());
    EXPECT_EQ(read_agent_log(data.path(), c.name, "iss_1").error(), read.error());

    auto listed = list_journals(data.path());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // An entry without a record is the unreadable one. Its session id comes from the file name: in
    // the "negative" case the content still says "T", yet the entry must say "negative".
    const auto unreadable = std::find_if(listed->begin(), listed->end(), [](const JournalEntry& e) { return !e.record; });
    ASSERT_NE(unreadable, listed->end());
    EXPECT_EQ(entry_json(*unreadable),
              (nlohmann::ordered_json{{"sessionId", c.name}, {"unreadable", true}, {"reason", parsed.error()}}));
    // list_records leaves out what it cannot parse, while list_journals keeps it as an entry with
    // a reason. Callers that must show damage need the latter.
    EXPECT_EQ(list_records(data.path()).size(), 1u);
  }
}

TEST(JournalFile, AgentProcessIsKeptOnDiskOnlyWhileSet) {
  TempDir data;
  HistoryRecord record = sample();
  ASSERT_TRUE(write_record(data.path(), record));
  // Searches the raw file, since reading the record back could not tell a missing member from one
  // stored as null.
  EXPECT_EQ(test::read_file(history_file(data.path(), "S1")).find("agentProcess"), std::string::npos);
  // The pid and the start time of that process. Both are needed to recognise the agent later,
  // because a pid alone can be given to another process.
  record.agent_process = AgentProcess{4242, 987654321};
  ASSERT_TRUE(write_record(data.path(), record));
  auto back = read_record(data.path(), "S1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->agent_process, record.agent_process);
  // Never part of a command's answer.
  EXPECT_FALSE(record_json(*back).contains("agentProcess"));
  EXPECT_FALSE(summary_json(*back).contains("agentProcess"));
  // Marking the session interrupted also clears the process, so a later recovery does not go
  // looking for that pid again.
  mark_interrupted(data.path(), "S1", "x");
  EXPECT_EQ(read_record(data.path(), "S1")->agent_process, std::nullopt);
}

TEST(JournalFile, AgentRunsAndWaitsAreReadBackAndWrittenOnlyWhenThereAreAny) {
  TempDir data;
  HistoryRecord record = sample();
  ASSERT_TRUE(write_record(data.path(), record));
  // The raw text is kept to show that empty lists are left out of the file and not written as [].
  const std::string plain = test::read_file(history_file(data.path(), "S1"));
  EXPECT_EQ(plain.find("attempts"), std::string::npos);
  EXPECT_EQ(plain.find("waits"), std::string::npos);

  // The first run was cut short by a usage limit and keeps the message; the second ended without a
  // setback. The wait below fills the gap between them, from the end of the first at 08:03 to the
  // start of the second at 16:17.
  record.items[0].attempts.attempts = {
      {"2026-12-15T08:00:00Z", "2026-12-15T08:03:00Z", "usage_limit",
       "You've hit your 5-hour limit \u00b7 resets 4:15pm (UTC)"},
      {"2026-12-15T16:17:00Z", "2026-12-15T16:40:00Z", std::nullopt, std::nullopt},
  };
  record.items[0].attempts.waits = {{"usage_limit", "2026-12-15T08:03:00Z", "2026-12-15T16:17:00Z", false}};
  ASSERT_TRUE(write_record(data.path(), record));
  auto back = read_record(data.path(), "S1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
  const auto item = record_json(*back)["items"][0];
  // Inside a run, an unset setback or message is written as null, unlike the lists themselves,
  // which disappear when empty.
  EXPECT_EQ(item["attempts"][1].dump(),
            R"({"startedAt":"2026-12-15T16:17:00Z","endedAt":"2026-12-15T16:40:00Z","setback":null,"message":null})");
  EXPECT_EQ(item["waits"].dump(),
            R"([{"reason":"usage_limit","from":"2026-12-15T08:03:00Z","until":"2026-12-15T16:17:00Z","stopped":false}])");
}

TEST(JournalFile, ContinuationsAreReadBackAndQuestionsAndAnswersOnlyAnsweredWhenRead) {
  TempDir data;
  HistoryRecord record = sample();
  record.items[0].status = "needs_input";
  record.items[0].outcome_line = "Which palette?";
  ASSERT_TRUE(write_record(data.path(), record));
  // A file without the members reads as before and stores none of them.
  const std::string plain = test::read_file(history_file(data.path(), "S1"));
  // Question and answer are worked out when the record is shown and must not reach the file, where
  // they could fall out of step with their sources.
  for (const char* member : {"continuedIn", "continues", "question", "answer"})
    EXPECT_EQ(plain.find(member), std::string::npos) << member;

  // The outcome stays empty until the continuing session has settled the issue; it is filled in
  // further down and written again.
  record.items[0].continued_in = ContinuedIn{"S7", std::nullopt};
  // The copy keeps the outcome line "Which palette?", so the later check that a finished item has
  // no question depends on its status and not on missing text.
  HistoryItem later = record.items[0];
  later.continued_in.reset();
  later.continues = Continues{"S3", "Which palette?"};
  later.status = "done";
  record.items.push_back(later);
  ASSERT_TRUE(write_record(data.path(), record));
  auto back = read_record(data.path(), "S1");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
  back->items[0].continued_in->outcome = "draft PR #41";
  ASSERT_TRUE(write_record(data.path(), *back));
  EXPECT_EQ(read_record(data.path(), "S1")->items[0].continued_in->outcome, "draft PR #41");

  // Stands in for the store of saved answers and knows a single pair of session and issue, so a
  // lookup made with the wrong keys yields no answer.
  const AnswerLookup lookup = [](const std::string& session, const std::string& issue) -> std::optional<WaitingAnswer> {
    if (session == "S1" && issue == "iss_1") return WaitingAnswer{"use blue", "2026-12-18T07:03:12Z"};
    return std::nullopt;
  };
  const auto items = record_json(*back, lookup)["items"];
  // For an item that needs input, the question is its outcome line; the answer beside it comes
  // from the lookup.
  EXPECT_EQ(items[0]["question"], "Which palette?");
  EXPECT_EQ(items[0]["answer"].dump(), R"({"text":"use blue","savedAt":"2026-12-18T07:03:12Z"})");
  EXPECT_EQ(items[0]["continuedIn"].dump(), R"({"sessionId":"S7","outcome":"draft PR #41"})");
  EXPECT_FALSE(items[1].contains("question"));  // done: no question
  EXPECT_EQ(items[1]["continues"].dump(), R"({"sessionId":"S3","question":"Which palette?"})");
  // Without a lookup the answer is left out, even though the item is still waiting for input.
  EXPECT_FALSE(record_json(*back)["items"][0].contains("answer"));

  const auto broken = parse_record(R"({"sessionId":"S1","items":[{"issueId":"a","continuedIn":{"outcome":"x"}}]})");
  ASSERT_FALSE(broken);
  // The message names the place from the inside out, which tells this sessionId from the one at
  // the top of the record, which is present.
  EXPECT_EQ(broken.error(), "missing field `sessionId` in continuedIn in items[0]");
}

TEST(ContinuationOutcome, SaysHowTheContinuedIssueEndedInOnePhrase) {
  struct Case {
    const char* status;
    std::optional<std::string> pull_request_url;
    std::optional<std::string> outcome_line;
    const char* phrase;
  };
  // The number in the first phrase is the end of the pull request URL. Two cases share the status
  // "failed": an outcome line that begins with the user-stop opening gives "stopped", so that text
  // has to keep its beginning for the phrase to work.
  const Case cases[] = {
      {"done", "https://github.com/acme/web/pull/41", std::nullopt, "draft PR #41"},
      {"done", std::nullopt, "Nothing to change.", "done, nothing to commit"},
      {"needs_input", std::nullopt, "Which one?", "needs input again"},
      {"failed", std::nullopt, "The tests fail.", "failed"},
      {"failed", std::nullopt, std::string(supervisor::kStoppedByUserOpening) + "Claude Code finished.", "stopped"},
  };
  for (const Case& c : cases) {
    HistoryItem item;
    item.status = c.status;
    item.pull_request_url = c.pull_request_url;
    item.outcome_line = c.outcome_line;
    EXPECT_EQ(continuation_outcome(item), c.phrase) << c.status;
  }
}

// Links planted at the journal's folders lead nothing outside the data folder.
TEST(JournalFile, SymbolicLinksAtItsFoldersAreRefused) {
  TempDir data;
  TempDir outside;
  // The folder outside holds a real journal for S1, so a reader that followed the link would find
  // it; the refusal below cannot be mistaken for an absent file.
  ASSERT_TRUE(write_record(outside.path(), sample()));
  fs::create_symlink(outside / "history", data / "history");
  EXPECT_FALSE(write_record(data.path(), sample("S2")));
  EXPECT_FALSE(fs::exists(outside / "history/S2.json"));
  auto read = read_record(data.path(), "S1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "The journal of S1 cannot be read: " + (data / "history").string() +
                              " is a symbolic link, not a folder");
  // Listing answers with an error here, not with an empty list, which would look like a machine
  // without any sessions.
  auto listed = list_journals(data.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Could not read the session journal: " + (data / "history").string() +
                                " is a symbolic link, not a folder.");
  // Pruning deletes nothing through it.
  prune(data.path(), 0);
  EXPECT_TRUE(fs::exists(outside / "history/S1.json"));

  // A session's log folder that is a link: the log is not written there, and not read.
  TempDir data2;
  HistoryRecord record = sample();
  // Set so that the lookup gets past the "has not started" answer and reaches the folder check.
  record.items[0].log_path = "x";
  ASSERT_TRUE(write_record(data2.path(), record));
  fs::create_directories(outside / "logs");
  // Has the very name the log of S1 would get, so writing through the link would change its
  // content.
  test::write_file(outside / "logs/acme-web-issue-1.log", "outside");
  fs::create_directories(data2 / "logs");
  fs::create_symlink(outside / "logs", data2 / "logs/S1");
  {
    // A refused log does not throw: write and finish still run, and complete() reports the loss.
    // The inner scope destroys the log before the outside file is compared, so anything written
    // that late would be seen too.
    AgentLog log(agent_log_file(data2.path(), "S1", "acme/web", 1), {}, data2.path());
    log.write("agent output");
    log.finish();
    EXPECT_FALSE(log.complete());
  }
  EXPECT_EQ(test::read_file(outside / "logs/acme-web-issue-1.log"), "outside");
  auto tail = read_agent_log(data2.path(), "S1", "iss_1");
  ASSERT_FALSE(tail);
  // The error names the log that was asked for and then the link that stopped it, which is one
  // level above the file.
  EXPECT_EQ(tail.error(), "Could not read the agent log " + agent_log_file(data2.path(), "S1", "acme/web", 1).string() +
                              ": " + (data2 / "logs/S1").string() + " is a symbolic link, not a folder.");
  // The same with "logs" itself a link.
  TempDir data3;
  ASSERT_TRUE(write_record(data3.path(), record));
  // The target folder already exists, so a link that was followed would lead to a successful
  // write; nothing but the check on the parent folder can prevent it.
  fs::create_directories(outside / "logs/S1");
  fs::create_symlink(outside / "logs", data3 / "logs");
  AgentLog log(agent_log_file(data3.path(), "S1", "acme/web", 1), {}, data3.path());
  log.write("agent output");
  log.finish();
  EXPECT_FALSE(log.complete());
  EXPECT_FALSE(fs::exists(outside / "logs/S1/acme-web-issue-1.log"));
  EXPECT_FALSE(read_agent_log(data3.path(), "S1", "iss_1"));
}

// A pipe at a log path is refused at once instead of holding the reader forever.
TEST(AgentLogTail, APipeAtTheLogPathIsRefusedWithoutWaiting) {
  TempDir data;
  HistoryRecord record = sample();
  record.items[0].log_path = "x";
  ASSERT_TRUE(write_record(data.path(), record));
  const fs::path log = agent_log_file(data.path(), "S1", "acme/web", 1);
  fs::create_directories(log.parent_path());
  // Opening a pipe for reading normally blocks until a writer opens it, and there is none here. A
  // reader that opened it the plain way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto tail = read_agent_log(data.path(), "S1", "iss_1");
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error(), "Could not read the agent log " + log.string() + ": it is not a regular file.");
}

}  // namespace
}  // namespace zun::journal
