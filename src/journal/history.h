#pragma once
// The session journal on disk: one JSON file per session under the data folder's
// "history", the agent logs under its "logs", and the reading side of both. The
// record itself and its JSON forms are in history_record.h.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/history_record.h"
#include "support/result.h"

namespace zun::journal {

inline constexpr std::size_t kKeptSessions = 100;
inline constexpr std::uint64_t kDefaultLogTail = 65536;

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

// Replaces the session's journal file atomically (temporary file beside it, flushed
// to disk, renamed over it), permission bits 0600, folder 0700.
Status write_record(const std::filesystem::path& data_folder, const HistoryRecord& record);

// Errors: "No ZUN session <id> is recorded on this Mac." when no journal of exactly
// that session exists; "The journal of <id> cannot be read: <reason>" when its file
// is there but cannot be read or does not read as a session record.
Result<HistoryRecord> read_record(const std::filesystem::path& data_folder, const std::string& session_id);

// Sets `continued_in` on the latest item of `issue_id` in the earlier session's
// journal. The error says why the journal could not be read or written, or that the
// session has no such item.
Status set_continued_in(const std::filesystem::path& data_folder, const std::string& session_id,
                        const std::string& issue_id, const ContinuedIn& continued_in);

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
// when no journal exists; the error says why the journal could not be written.
Status mark_interrupted(const std::filesystem::path& data_folder, const std::string& session_id,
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
