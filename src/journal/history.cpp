/*
 * Stores each session record as a JSON file, finds, lists and prunes these files, and closes the
 * record of a session that was cut short. File and log paths both come from journal_name, so a
 * session's journal and its log folder share one name. A stored record is changed by reading it,
 * editing it in memory and rewriting the whole file through write_record. No lock is taken here,
 * so callers have to make changes to one session one after the other. When reading, a missing
 * history folder means that there are no journals; a folder that cannot be opened is an error.
 */
#include "journal/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "journal/private_folder.h"
#include "supervisor/names.h"
#include "support/atomic_file.h"
#include "support/regular_file.h"
#include "support/platform.h"
#include "support/text.h"

namespace zun::journal {
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

constexpr const char* kHistory = "history";
constexpr const char* kLogs = "logs";

// 64-bit FNV-1a: xor the byte in, then multiply, with unsigned overflow wrapping as the method
// expects. The result becomes part of file names on disk, so a different hash would no longer find
// journals stored under hashed names.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // Read as unsigned char, so that bytes above 127 are not sign-extended before the xor.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The names journal_name gives: safe characters and "_" only.
bool is_journal_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own answer.
  if (name.empty()) return false;
  // Dots and slashes are left out, so neither ".." nor a name with a separator passes. prune
  // depends on this when it joins a stem to the logs folder and deletes the result.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Folds a failed read and a missing file into nullopt, for callers that treat both alike.
std::optional<std::string> read_whole(const fs::path& path) {
  auto bytes = files::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}


std::string unknown_session(const std::string& session_id) {
  return "No ZUN session " + session_id + " is recorded on " + std::string(platform::kThisMachine) + ".";
}

std::string unreadable_session(const std::string& session_id, const std::string& reason) {
  return "The journal of " + session_id + " cannot be read: " + reason;
}

// The history folder, checked not to be a symbolic link; not open when missing.
Result<FolderHandle> history_handle(const fs::path& data_folder, bool create) {
  return open_private_folder(data_folder, {kHistory}, create);
}

}  // namespace

std::string journal_name(std::string_view session_id) {
  std::string name = supervisor::safe_name(session_id);
  if (name == session_id && !name.empty()) return name;
  // Sixteen hex digits and the terminating zero. Zero padding keeps the suffix at one length: a
  // hash of 255 becomes 00000000000000ff. The hash is taken over the id itself, not the changed
  // name, so ids that safe_name maps to the same text still get different suffixes.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(session_id)));
  return name + "_" + hash;
}

fs::path history_folder(const fs::path& data_folder) { return data_folder / kHistory; }
fs::path history_file(const fs::path& data_folder, std::string_view session_id) {
  return history_folder(data_folder) / (journal_name(session_id) + ".json");
}
fs::path logs_folder(const fs::path& data_folder) { return data_folder / kLogs; }
fs::path session_logs_folder(const fs::path& data_folder, std::string_view session_id) {
  return logs_folder(data_folder) / journal_name(session_id);
}
// The path depends only on session, repo and number, so a second run of an issue in the same
// session has the same log path.
fs::path agent_log_file(const fs::path& data_folder, std::string_view session_id, std::string_view repo,
                        std::uint64_t number) {
  return session_logs_folder(data_folder, session_id) / (supervisor::issue_folder_name(repo, number) + ".log");
}

Status write_record(const fs::path& data_folder, const HistoryRecord& record) {
  // Only writing creates the history folder; the readers and prune pass false and leave a missing
  // one alone.
  auto folder = history_handle(data_folder, true);
  if (!folder) return fail("Could not write the journal of " + record.session_id + ": " + folder.error());
  return files::replace_file_in(folder->fd(), history_file(data_folder, record.session_id), to_file_json(record));
}

Result<HistoryRecord> read_record(const fs::path& data_folder, const std::string& session_id) {
  auto folder = history_handle(data_folder, false);
  if (!folder) return fail(unreadable_session(session_id, folder.error()));
  if (!folder->open()) return fail(unknown_session(session_id));
  const auto bytes = files::read_regular_file(history_file(data_folder, session_id));
  if (!bytes) return fail(unreadable_session(session_id, bytes.error()));
  // There are two levels here: the Result fails when the file cannot be read, and the optional
  // inside it is empty when there is no file. Hence the double dereference below.
  if (!*bytes) return fail(unknown_session(session_id));
  auto record = parse_record(**bytes);
  if (!record) return fail(unreadable_session(session_id, record.error()));
  // A journal of another id under this name is not this session's.
  if (record->session_id != session_id) return fail(unknown_session(session_id));
  return record;
}

Status set_continued_in(const fs::path& data_folder, const std::string& session_id, const std::string& issue_id,
                        const ContinuedIn& continued_in) {
  ZUN_TRY_LET(record, read_record(data_folder, session_id));
  // An issue can occur more than once in a session. Going from the end changes the latest item:
  // with items A, B, A it is the third.
  for (auto item = record.items.rbegin(); item != record.items.rend(); ++item) {
    if (item->issue_id != issue_id) continue;
    item->continued_in = continued_in;
    return write_record(data_folder, record);
  }
  return fail(issue_id + " is not part of session " + session_id + ".");
}

Result<std::vector<JournalEntry>> list_journals(const fs::path& data_folder) {
  auto folder = history_handle(data_folder, false);
  if (!folder) return fail("Could not read the session journal: " + folder.error() + ".");
  std::vector<JournalEntry> entries;
  if (!folder->open()) return entries;
  std::error_code ec;
  // Iterator errors land in ec instead of being thrown. An error ends the loop, and the entries
  // gathered so far are still returned.
  for (fs::directory_iterator it(history_folder(data_folder), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json" || !is_journal_name(path.stem().native())) continue;
    JournalEntry entry;
    entry.name = path.stem().native();
    const auto bytes = files::read_regular_file(path);
    if (bytes && !*bytes) continue;  // gone meanwhile
    std::string error = bytes ? std::string() : bytes.error();
    if (bytes) {
      if (auto record = parse_record(**bytes); !record) {
        // A copied or renamed file would otherwise be listed as a second journal of the session it
        // names.
        error = record.error();
      } else if (journal_name(record->session_id) != entry.name) {
        error = "it records another session (" + record->session_id + ")";
      } else {
        // Copied before the move on the next line, which may leave the record's strings empty.
        entry.sort_time = record->started_at;
        entry.record = std::move(*record);
      }
    }
    // The unset record marks each kind of failure above. Such a file is placed by its last write;
    // if that cannot be read either, sort_time stays empty and the entry sorts last.
    if (!entry.record) {
      entry.reason = std::move(error);
      std::error_code time_ec;
      const auto written = fs::last_write_time(path, time_ec);
      if (!time_ec)
        entry.sort_time = utc_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(written)));
    }
    entries.push_back(std::move(entry));
  }
  // Times are compared as text, which gives time order for the fixed-width form of utc_time. Equal
  // times fall back to the id, so the result does not depend on the order of the directory.
  std::sort(entries.begin(), entries.end(), [](const JournalEntry& a, const JournalEntry& b) {
    if (a.sort_time != b.sort_time) return a.sort_time > b.sort_time;
    const std::string& a_id = a.record ? a.record->session_id : a.name;
    const std::string& b_id = b.record ? b.record->session_id : b.name;
    return a_id > b_id;
  });
  return entries;
}

ordered entry_json(const JournalEntry& entry) {
  if (entry.record) return summary_json(*entry.record);
  ordered j = ordered::object();
  // The real id is unknown here. For a hashed name this differs from the id the session was
  // started with.
  j["sessionId"] = entry.name;
  j["unreadable"] = true;
  j["reason"] = entry.reason;
  return j;
}

// Keeps the order of list_journals. A history folder that cannot be opened gives an empty list,
// the same as no journals.
std::vector<HistoryRecord> list_records(const fs::path& data_folder) {
  std::vector<HistoryRecord> records;
  auto entries = list_journals(data_folder);
  if (!entries) return records;
  for (auto& entry : *entries)
    if (entry.record) records.push_back(std::move(*entry.record));
  return records;
}

void prune(const fs::path& data_folder, std::size_t keep) {
  struct Entry {
    std::string started_at;  // empty for unreadable journals: they go first
    fs::path path;
  };
  // Nothing is deleted through a link planted at either folder.
  auto history = history_handle(data_folder, false);
  auto logs = open_private_folder(data_folder, {kLogs}, false);
  // A missing logs folder does not stop pruning; only one that cannot be opened does.
  if (!history || !history->open() || !logs) return;
  std::vector<Entry> journals;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(history_folder(data_folder), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    if (files::is_temporary_name(name)) {
      // A write that died before its rename; one in progress is younger than this.
      std::error_code time_ec;
      const auto written = fs::last_write_time(path, time_ec);
      if (!time_ec && now - written > std::chrono::minutes(1)) fs::remove(path, time_ec);
      continue;
    }
    if (path.extension() != ".json" || !is_journal_name(path.stem().native())) continue;
    // Unlike in list_journals, the file's last write does not stand in for a missing start time.
    Entry entry{"", path};
    if (const auto bytes = read_whole(path)) {
      if (auto record = parse_record(*bytes)) entry.started_at = record->started_at;
    }
    journals.push_back(std::move(entry));
  }
  if (journals.size() <= keep) return;
  std::sort(journals.begin(), journals.end(), [](const Entry& a, const Entry& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.path > b.path;
  });
  // The list is sorted newest first, so the surplus is at the end: with 103 journals and keep at
  // 100, indexes 100 to 102 are deleted. Unreadable journals count towards keep as well.
  for (std::size_t i = keep; i < journals.size(); ++i) {
    std::error_code remove_ec;
    // The stem was checked above: it names a folder right inside "logs".
    fs::remove_all(logs_folder(data_folder) / journals[i].path.stem(), remove_ec);
    // The journal goes after its logs. If the process ends between the two steps, a later prune
    // still finds the journal and can finish; logs without a journal would not be looked for.
    fs::remove(journals[i].path, remove_ec);
  }
}

Status mark_interrupted(const fs::path& data_folder, const std::string& session_id,
                        const std::optional<std::string>& message, const std::optional<std::string>& item_note) {
  const fs::path file = history_file(data_folder, session_id);
  auto record = read_record(data_folder, session_id);
  // Any read failure ends here as success, not only a missing journal; an unreadable file stays as
  // it is.
  if (!record) return {};
  std::error_code ec;
  // Has to be read before write_record replaces the file, or it would give the time of this
  // recovery instead of the session's last sign of life.
  const auto written = fs::last_write_time(file, ec);
  const std::string ended = ec ? utc_now() : utc_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::file_clock::to_sys(written)));
  record->phase = "failed";
  record->interrupted = true;
  record->message = message;
  if (!record->ended_at) record->ended_at = ended;
  for (auto& item : record->items) {
    if (item.status != "running") continue;
    item.status = "failed";
    item.outcome_line = std::string(kInterruptedOutcome) + (item_note ? " " + *item_note : "");
    if (!item.ended_at) item.ended_at = ended;
  }
  // to_file_json stores the process for as long as it is set, so it is cleared along with the
  // running state.
  record->agent_process.reset();
  return write_record(data_folder, *record);
}

}  // namespace zun::journal
