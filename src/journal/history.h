#pragma once
// The session journal on disk: one JSON file per session under the data folder's
// "history", the agent logs under its "logs", and the reading side of both.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/run_figures.h"
#include "journal/attempts_record.h"
#include "journal/service_record.h"
#include "support/result.h"

namespace zun::journal {

inline constexpr std::size_t kKeptSessions = 100;
inline constexpr std::size_t kOutcomeLineLimit = 500;
inline constexpr std::uint64_t kDefaultLogTail = 65536;

inline constexpr const char* kInterruptedOutcome =
    "The app ended while this issue was being worked on; its worktree was preserved.";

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

  bool operator==(const HistoryRecord&) const = default;
};

// The usage of all items together; nullopt when no item has any.
std::optional<supervisor::RunUsage> session_usage(const HistoryRecord& record);

// The file and folder name of a session: safe_name of its id when that keeps the id
// whole, else safe_name, "_" and a 16-digit hash of the id ("_" never occurs in a
// whole id), so that no id reaches outside the folders and two ids never share one.
std::string journal_name(std::string_view session_id);

std::filesystem::path history_folder(const std::filesystem::path& data_folder);
std::filesystem::path history_file(const std::filesystem::path& data_folder, std::string_view session_id);
std::filesystem::path logs_folder(const std::filesystem::path& data_folder);
std::filesystem::path session_logs_folder(const std::filesystem::path& data_folder, std::string_view session_id);
// <logs>/<journal name>/<issue folder name>.log
std::filesystem::path agent_log_file(const std::filesystem::path& data_folder, std::string_view session_id,
                                     std::string_view repo, std::uint64_t number);

// "2026-12-15T08:03:12Z"
std::string utc_time(std::chrono::system_clock::time_point when);
std::string utc_now();

// The line that says why: the first non-blank line of a report with its outcome
// marker taken off ("NEEDS_INPUT: Which port?" gives "Which port?"); after a bare
// "DONE" the next non-blank line, the agent's summary. Cut to kOutcomeLineLimit.
std::optional<std::string> outcome_line(std::string_view report);

// The stored form (pretty, worktreeExists left out: it is answered when read).
std::string to_file_json(const HistoryRecord& record);
// The error is why the bytes are no session record, as a clause: "the file is
// empty", "missing field `issueId` in items[0]", "invalid value for
// `completedCount`: -5 is not an integer from 0 to 4294967295", …
Result<HistoryRecord> parse_record(std::string_view bytes);

// The command results: the whole record (with worktreeExists looked up now) and
// the summary of list_zun_history.
nlohmann::ordered_json record_json(const HistoryRecord& record);
nlohmann::ordered_json summary_json(const HistoryRecord& record);

// Replaces the session's journal file atomically (temporary file beside it, flushed
// to disk, renamed over it), permission bits 0600, folder 0700.
Status write_record(const std::filesystem::path& data_folder, const HistoryRecord& record);

// Errors: "No ZUN session <id> is recorded on this Mac." when no journal of exactly
// that session exists; "The journal of <id> cannot be read: <reason>" when its file
// is there but cannot be read or does not read as a session record.
Result<HistoryRecord> read_record(const std::filesystem::path& data_folder, const std::string& session_id);

// One journal file of the history folder: its record, or why it cannot be read.
struct JournalEntry {
  std::string name;                     // the file name without ".json"
  std::optional<HistoryRecord> record;  // nullopt: unreadable
  std::string reason;                   // why it cannot be read
  std::string sort_time;                // the record's start, else the file's last write
};

// Every journal file, readable or not, newest first. Fails when the history folder
// cannot be opened (a symbolic link there is refused).
Result<std::vector<JournalEntry>> list_journals(const std::filesystem::path& data_folder);

// The summary of a readable journal; {"sessionId": <file name>, "unreadable": true,
// "reason": <why>} for one that cannot be read.
nlohmann::ordered_json entry_json(const JournalEntry& entry);

// Every readable journal, newest start first.
std::vector<HistoryRecord> list_records(const std::filesystem::path& data_folder);

// Keeps the `keep` newest journals (by start time) and deletes the older ones with
// their agent logs; worktrees are never touched. Leftover temporary files go too.
void prune(const std::filesystem::path& data_folder, std::size_t keep = kKeptSessions);

// The recovery of an interrupted session: phase "failed", interrupted, the session's
// message, and each item still "running" failed with kInterruptedOutcome (followed by
// `item_note` when given). The end time is the journal's last write. Nothing happens
// when no journal exists.
void mark_interrupted(const std::filesystem::path& data_folder, const std::string& session_id,
                      const std::optional<std::string>& message,
                      const std::optional<std::string>& item_note = std::nullopt);

struct AgentLogTail {
  std::string text;  // the last bytes, invalid UTF-8 replaced
  std::string path;
  std::uint64_t size = 0;
  bool truncated = false;  // the text is not the whole log
};

// The end of one issue's agent log (its latest claim in the session).
Result<AgentLogTail> read_agent_log(const std::filesystem::path& data_folder, const std::string& session_id,
                                    const std::string& issue_id, std::uint64_t max_bytes = kDefaultLogTail);

}  // namespace zun::journal
