#pragma once
// A session's journal record and its JSON forms: the stored file and the command
// answers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/attempts_record.h"
#include "journal/run_figures.h"
#include "journal/service_record.h"
#include "support/result.h"

namespace zun::journal {

inline constexpr std::size_t kOutcomeLineLimit = 500;

inline constexpr const char* kInterruptedOutcome =
    "The app ended while this issue was being worked on; its worktree was preserved.";

// On an item a later session continued after its question was answered: that session,
// and once its item settled, how it ended in one short phrase (continuation_outcome).
struct ContinuedIn {
  std::string session_id;
  std::optional<std::string> outcome;
  bool operator==(const ContinuedIn&) const = default;
};

// On the item of the session that continued an earlier one's answered issue.
struct Continues {
  std::string session_id;
  std::string question;
  bool operator==(const Continues&) const = default;
};

struct HistoryItem {
  std::string issue_id;
  std::string repo;
  std::uint64_t number = 0;
  std::string title;
  std::string issue_url;
  std::string status = "running";  // "running", "done", "failed", "needs_input"
  std::optional<std::string> report;
  std::optional<std::string> outcome_line;
  std::optional<std::string> branch;
  std::optional<std::string> worktree_path;
  std::optional<std::string> log_path;
  bool log_incomplete = false;
  std::optional<std::string> pull_request_url;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<supervisor::RunUsage> usage;     // summed over the item's agent runs
  std::optional<supervisor::CheckRecord> check;  // when its repository has a check command
  AttemptsRecord attempts;  // further runs and waits, when the agent's service got in the way
  std::optional<ContinuedIn> continued_in;
  std::optional<Continues> continues;

  bool operator==(const HistoryItem&) const = default;
};

// The agent process a session is running right now: its process group (the leader's
// pid) and the leader's start time as the platform tells it, so that a recorded pid
// the system has since given to another process is never taken for it. Stored only
// while the agent runs; never part of a command's answer.
struct AgentProcess {
  long pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const AgentProcess&) const = default;
};

struct HistoryRecord {
  std::string session_id;
  std::string agent;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string phase = "running";
  std::optional<std::string> message;
  std::uint32_t completed_count = 0;
  std::uint32_t failed_count = 0;
  std::uint32_t needs_input_count = 0;
  bool interrupted = false;
  std::vector<HistoryItem> items;
  std::optional<AgentProcess> agent_process;
  ServiceRecord service;  // outages, and final updates not yet delivered
  // A write of the journal failed during the session: the record on disk may lack
  // what happened in between.
  bool journal_incomplete = false;

  bool operator==(const HistoryRecord&) const = default;
};

// The usage of all items together; nullopt when no item has any.
std::optional<supervisor::RunUsage> session_usage(const HistoryRecord& record);

// "2026-12-15T08:03:12Z"
std::string utc_time(std::chrono::system_clock::time_point when);
std::string utc_now();

// The line that says why: the first non-blank line of a report with its outcome
// marker taken off ("NEEDS_INPUT: Which port?" gives "Which port?"); after a bare
// "DONE" the next non-blank line, the agent's summary. Cut to kOutcomeLineLimit.
std::optional<std::string> outcome_line(std::string_view report);

// How a continued issue ended, for the earlier session's item: "draft PR #41", "done,
// nothing to commit", "needs input again", "stopped" (by the user) or "failed".
std::string continuation_outcome(const HistoryItem& item);

// Whether the item's worktree is on disk now (its worktreeExists); false when it has none.
bool worktree_exists(const HistoryItem& item);

// The answer waiting for a needs-input item's question, when there is one.
struct WaitingAnswer {
  std::string text;
  std::string saved_at;
};
using AnswerLookup =
    std::function<std::optional<WaitingAnswer>(const std::string& session_id, const std::string& issue_id)>;

// The stored form (pretty, worktreeExists left out: it is answered when read).
std::string to_file_json(const HistoryRecord& record);
// The error is why the bytes are no session record, as a clause: "the file is
// empty", "missing field `issueId` in items[0]", "invalid value for
// `completedCount`: -5 is not an integer from 0 to 4294967295", …
Result<HistoryRecord> parse_record(std::string_view bytes);

// The command results: the whole record (with worktreeExists looked up now; each
// needs-input item's question, and the answer waiting for it through `answers`) and
// the summary of list_zun_history.
nlohmann::ordered_json record_json(const HistoryRecord& record, const AnswerLookup& answers = nullptr);
nlohmann::ordered_json summary_json(const HistoryRecord& record);

}  // namespace zun::journal
