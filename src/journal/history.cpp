#include "journal/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "journal/private_folder.h"
#include "supervisor/session_loop.h"
#include "support/regular_file.h"
#include "support/platform.h"
#include "support/text.h"

namespace zun::journal {
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

constexpr const char* kHistory = "history";
constexpr const char* kLogs = "logs";
constexpr std::string_view kTempSuffix = ".tmp";

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The names journal_name gives: safe characters and "_" only.
bool is_journal_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

ordered optional_text(const std::optional<std::string>& value) { return value ? ordered(*value) : ordered(nullptr); }

ordered item_json(const HistoryItem& item, bool with_worktree_exists) {
  ordered j = ordered::object();
  j["issueId"] = item.issue_id;
  j["repo"] = item.repo;
  j["number"] = item.number;
  j["title"] = item.title;
  j["issueUrl"] = item.issue_url;
  j["status"] = item.status;
  j["report"] = optional_text(item.report);
  j["outcomeLine"] = optional_text(item.outcome_line);
  j["branch"] = optional_text(item.branch);
  j["worktreePath"] = optional_text(item.worktree_path);
  if (with_worktree_exists) {
    std::error_code ec;
    j["worktreeExists"] = item.worktree_path.has_value() && fs::is_directory(*item.worktree_path, ec);
  }
  j["logPath"] = optional_text(item.log_path);
  j["logIncomplete"] = item.log_incomplete;
  j["pullRequestUrl"] = optional_text(item.pull_request_url);
  j["startedAt"] = item.started_at;
  j["endedAt"] = optional_text(item.ended_at);
  if (item.usage) j["usage"] = usage_json(*item.usage);
  if (item.check) j["check"] = check_json(*item.check);
  write_attempts(j, item.attempts);
  return j;
}

ordered record_head(const HistoryRecord& record) {
  ordered j = ordered::object();
  j["sessionId"] = record.session_id;
  j["agent"] = record.agent;
  j["startedAt"] = record.started_at;
  j["endedAt"] = optional_text(record.ended_at);
  j["phase"] = record.phase;
  j["message"] = optional_text(record.message);
  j["completedCount"] = record.completed_count;
  j["failedCount"] = record.failed_count;
  j["needsInputCount"] = record.needs_input_count;
  if (auto usage = session_usage(record)) j["usage"] = usage_json(*usage);
  return j;
}

ordered full_json(const HistoryRecord& record, bool with_worktree_exists) {
  ordered j = record_head(record);
  j["interrupted"] = record.interrupted;
  ordered items = ordered::array();
  for (const auto& item : record.items) items.push_back(item_json(item, with_worktree_exists));
  j["items"] = std::move(items);
  write_service_record(j, record.service);
  // Only on disk, and only while an agent runs.
  if (!with_worktree_exists && record.agent_process)
    j["agentProcess"] = {{"pid", record.agent_process->pid}, {"startTime", record.agent_process->start_time}};
  return j;
}

// Why stored bytes are no session record; thrown by the member readers, caught by
// parse_record.
struct ReadError {
  std::string reason;
};

std::string where_suffix(const std::string& where) { return where.empty() ? "" : " in " + where; }

[[noreturn]] void wrong_type(const char* key, const char* expected, const nlohmann::json& value,
                             const std::string& where) {
  throw ReadError{std::string("invalid type for `") + key + "`" + where_suffix(where) + ": expected " + expected +
                  ", found " + value.type_name()};
}

// A whole number within [0, max]; negative, fractional or larger numbers are refused
// in the recovery reader's words, never wrapped.
std::uint64_t read_whole_number(const nlohmann::json& value, const char* key, std::uint64_t max,
                                const std::string& where) {
  const std::string expected = "an integer from 0 to " + std::to_string(max);
  const auto refuse = [&](const std::string& shown) {
    throw ReadError{std::string("invalid value for `") + key + "`" + where_suffix(where) + ": " + shown +
                    " is not " + expected};
  };
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) refuse(std::to_string(n));
    return n;
  }
  if (value.is_number_integer()) refuse(std::to_string(value.get<std::int64_t>()));
  if (value.is_number_float()) refuse(value.dump());
  wrong_type(key, expected.c_str(), value, where);
}

// Typed member reading: a missing or null member leaves `into` as it is; a member of
// the wrong type throws ReadError naming it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}
void read_member(const nlohmann::json& object, const char* key, std::string& into, const std::string& where = {}) {
  if (const auto* value = member(object, key)) {
    if (!value->is_string()) wrong_type(key, "a string", *value, where);
    into = value->get<std::string>();
  }
}
void read_member(const nlohmann::json& object, const char* key, std::optional<std::string>& into,
                 const std::string& where = {}) {
  if (const auto* value = member(object, key)) {
    if (!value->is_string()) wrong_type(key, "a string or null", *value, where);
    into = value->get<std::string>();
  }
}
void read_member(const nlohmann::json& object, const char* key, bool& into, const std::string& where = {}) {
  if (const auto* value = member(object, key)) {
    if (!value->is_boolean()) wrong_type(key, "a boolean", *value, where);
    into = value->get<bool>();
  }
}
void read_member(const nlohmann::json& object, const char* key, std::uint32_t& into, const std::string& where = {}) {
  if (const auto* value = member(object, key))
    into = static_cast<std::uint32_t>(read_whole_number(*value, key, 4294967295ull, where));
}
void read_member(const nlohmann::json& object, const char* key, std::uint64_t& into, const std::string& where = {}) {
  if (const auto* value = member(object, key))
    into = read_whole_number(*value, key, std::numeric_limits<std::uint64_t>::max(), where);
}
std::string read_required_text(const nlohmann::json& object, const char* key, const std::string& where = {}) {
  const auto it = object.find(key);
  if (it == object.end()) throw ReadError{std::string("missing field `") + key + "`" + where_suffix(where)};
  if (!it->is_string()) wrong_type(key, "a string", *it, where);
  return it->get<std::string>();
}

std::optional<AgentProcess> read_agent_process(const nlohmann::json& object) {
  const auto* value = member(object, "agentProcess");
  if (!value) return std::nullopt;
  if (!value->is_object()) wrong_type("agentProcess", "an object", *value, "");
  AgentProcess process;
  std::uint64_t pid = 0;
  read_member(*value, "pid", pid, "agentProcess");
  read_member(*value, "startTime", process.start_time, "agentProcess");
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    throw ReadError{"invalid value for `pid` in agentProcess: " + std::to_string(pid) + " is no process id"};
  process.pid = static_cast<long>(pid);
  return process;
}

// The parser's own words without its "[json.exception...] " tag.
std::string parser_words(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::string bytes;
  std::string error;
  if (files::read_regular_file(path, bytes, error) != files::ReadState::Read) return std::nullopt;
  return bytes;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string os_text(int error) { return std::strerror(error); }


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

// A journal file's bytes. Missing: nullopt with no error; else the error says why.
std::optional<std::string> read_journal_file(const fs::path& path, std::string& error) {
  std::string bytes;
  switch (files::read_regular_file(path, bytes, error)) {
    case files::ReadState::Read: return bytes;
    case files::ReadState::Missing: return std::nullopt;
    case files::ReadState::Failed: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string journal_name(std::string_view session_id) {
  std::string name = supervisor::safe_name(session_id);
  if (name == session_id && !name.empty()) return name;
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
fs::path agent_log_file(const fs::path& data_folder, std::string_view session_id, std::string_view repo,
                        std::uint64_t number) {
  return session_logs_folder(data_folder, session_id) / (supervisor::issue_folder_name(repo, number) + ".log");
}

std::string utc_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string utc_now() { return utc_time(std::chrono::system_clock::now()); }

std::optional<std::string> outcome_line(std::string_view report) {
  // Non-blank lines, trimmed, with Markdown heading marks taken off.
  std::vector<std::string_view> lines;
  while (!report.empty()) {
    const auto end = report.find('\n');
    std::string_view line = report.substr(0, end);
    report = end == std::string_view::npos ? std::string_view{} : report.substr(end + 1);
    line = text::trim(line);
    while (line.starts_with('#')) line = text::trim_start(line.substr(1));
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return std::nullopt;
  std::size_t at = 0;
  std::string_view line = lines[0];
  for (std::string_view marker : {std::string_view("NEEDS_INPUT:"), std::string_view("FAILED:")}) {
    if (line.starts_with(marker)) line = text::trim(line.substr(marker.size()));
  }
  if (line == "DONE") line = {};
  if (line.empty()) {
    if (++at >= lines.size()) return std::nullopt;
    line = lines[at];
  }
  return text::truncate(line, kOutcomeLineLimit);
}

std::optional<RunUsage> session_usage(const HistoryRecord& record) {
  std::optional<RunUsage> total;
  for (const auto& item : record.items) {
    if (!item.usage) continue;
    if (!total) total.emplace();
    *total += *item.usage;
  }
  return total;
}

std::string to_file_json(const HistoryRecord& record) {
  return full_json(record, false).dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

Result<HistoryRecord> parse_record(std::string_view bytes) {
  if (text::trim(bytes).empty()) return fail("the file is empty");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return fail("it is not complete JSON: " + parser_words(error.what()));
  }
  if (!j.is_object()) return fail(std::string("it holds a JSON ") + j.type_name() + ", not a session record");
  try {
    HistoryRecord record;
    record.session_id = read_required_text(j, "sessionId");
    read_member(j, "agent", record.agent);
    read_member(j, "startedAt", record.started_at);
    read_member(j, "endedAt", record.ended_at);
    read_member(j, "phase", record.phase);
    read_member(j, "message", record.message);
    read_member(j, "completedCount", record.completed_count);
    read_member(j, "failedCount", record.failed_count);
    read_member(j, "needsInputCount", record.needs_input_count);
    read_member(j, "interrupted", record.interrupted);
    if (const auto* items = member(j, "items")) {
      if (!items->is_array()) wrong_type("items", "an array", *items, "");
      for (std::size_t i = 0; i < items->size(); ++i) {
        const nlohmann::json& entry = (*items)[i];
        const std::string where = "items[" + std::to_string(i) + "]";
        if (!entry.is_object())
          throw ReadError{"invalid type for " + where + ": expected an item object, found " + entry.type_name()};
        HistoryItem item;
        item.issue_id = read_required_text(entry, "issueId", where);
        read_member(entry, "repo", item.repo, where);
        read_member(entry, "number", item.number, where);
        read_member(entry, "title", item.title, where);
        read_member(entry, "issueUrl", item.issue_url, where);
        read_member(entry, "status", item.status, where);
        read_member(entry, "report", item.report, where);
        read_member(entry, "outcomeLine", item.outcome_line, where);
        read_member(entry, "branch", item.branch, where);
        read_member(entry, "worktreePath", item.worktree_path, where);
        read_member(entry, "logPath", item.log_path, where);
        read_member(entry, "logIncomplete", item.log_incomplete, where);
        read_member(entry, "pullRequestUrl", item.pull_request_url, where);
        read_member(entry, "startedAt", item.started_at, where);
        read_member(entry, "endedAt", item.ended_at, where);
        if (auto usage = entry.find("usage"); usage != entry.end() && usage->is_object()) item.usage = read_usage(*usage);
        if (auto check = entry.find("check"); check != entry.end()) item.check = read_check(*check);
        read_attempts(entry, item.attempts);
        record.items.push_back(std::move(item));
      }
    }
    record.agent_process = read_agent_process(j);
    read_service_record(j, record.service);
    return record;
  } catch (const ReadError& error) {
    return fail(error.reason);
  } catch (const nlohmann::json::exception& error) {
    return fail(parser_words(error.what()));
  }
}

ordered record_json(const HistoryRecord& record) { return full_json(record, true); }

ordered summary_json(const HistoryRecord& record) {
  ordered j = record_head(record);
  j["itemCount"] = record.items.size();
  if (!record.service.undelivered.empty()) j["undeliveredUpdates"] = record.service.undelivered.size();
  return j;
}

Status write_record(const fs::path& data_folder, const HistoryRecord& record) {
  static std::atomic<unsigned> counter{0};
  auto folder = history_handle(data_folder, true);
  if (!folder) return fail("Could not write the journal of " + record.session_id + ": " + folder.error());
  const int dir = folder->fd();
  const fs::path target = history_file(data_folder, record.session_id);
  const std::string target_name = target.filename().native();
  const std::string temp_name = "." + target_name + "." + std::to_string(::getpid()) + "-" +
                                std::to_string(counter++) + std::string(kTempSuffix);
  const fs::path temp = target.parent_path() / temp_name;
  const std::string bytes = to_file_json(record);
  const int fd = ::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Could not write " + temp.string() + ": " + os_text(errno));
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const int write_error = errno;
  if (::close(fd) != 0 || !written || ::renameat(dir, temp_name.c_str(), dir, target_name.c_str()) != 0) {
    const int error = written ? errno : write_error;
    ::unlinkat(dir, temp_name.c_str(), 0);
    return fail("Could not write " + target.string() + ": " + os_text(error));
  }
  // The rename itself reaches the disk with the folder.
  ::fsync(dir);
  return {};
}

Result<HistoryRecord> read_record(const fs::path& data_folder, const std::string& session_id) {
  auto folder = history_handle(data_folder, false);
  if (!folder) return fail(unreadable_session(session_id, folder.error()));
  if (!folder->open()) return fail(unknown_session(session_id));
  std::string error;
  const auto bytes = read_journal_file(history_file(data_folder, session_id), error);
  if (!bytes) return fail(error.empty() ? unknown_session(session_id) : unreadable_session(session_id, error));
  auto record = parse_record(*bytes);
  if (!record) return fail(unreadable_session(session_id, record.error()));
  // A journal of another id under this name is not this session's.
  if (record->session_id != session_id) return fail(unknown_session(session_id));
  return record;
}

Result<std::vector<JournalEntry>> list_journals(const fs::path& data_folder) {
  auto folder = history_handle(data_folder, false);
  if (!folder) return fail("Could not read the session journal: " + folder.error() + ".");
  std::vector<JournalEntry> entries;
  if (!folder->open()) return entries;
  std::error_code ec;
  for (fs::directory_iterator it(history_folder(data_folder), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json" || !is_journal_name(path.stem().native())) continue;
    JournalEntry entry;
    entry.name = path.stem().native();
    std::string error;
    const auto bytes = read_journal_file(path, error);
    if (!bytes && error.empty()) continue;  // gone meanwhile
    if (bytes) {
      if (auto record = parse_record(*bytes); !record) {
        error = record.error();
      } else if (journal_name(record->session_id) != entry.name) {
        error = "it records another session (" + record->session_id + ")";
      } else {
        entry.sort_time = record->started_at;
        entry.record = std::move(*record);
      }
    }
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
  j["sessionId"] = entry.name;
  j["unreadable"] = true;
  j["reason"] = entry.reason;
  return j;
}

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
  if (!history || !history->open() || !logs) return;
  std::vector<Entry> journals;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(history_folder(data_folder), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().native();
    if (name.starts_with('.') && name.ends_with(kTempSuffix)) {
      // A write that died before its rename; one in progress is younger than this.
      std::error_code time_ec;
      const auto written = fs::last_write_time(path, time_ec);
      if (!time_ec && now - written > std::chrono::minutes(1)) fs::remove(path, time_ec);
      continue;
    }
    if (path.extension() != ".json" || !is_journal_name(path.stem().native())) continue;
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
  for (std::size_t i = keep; i < journals.size(); ++i) {
    std::error_code remove_ec;
    // The stem was checked above: it names a folder right inside "logs".
    fs::remove_all(logs_folder(data_folder) / journals[i].path.stem(), remove_ec);
    fs::remove(journals[i].path, remove_ec);
  }
}

void mark_interrupted(const fs::path& data_folder, const std::string& session_id,
                      const std::optional<std::string>& message, const std::optional<std::string>& item_note) {
  const fs::path file = history_file(data_folder, session_id);
  auto record = read_record(data_folder, session_id);
  if (!record) return;
  std::error_code ec;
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
  record->agent_process.reset();
  (void)write_record(data_folder, *record);
}

Result<AgentLogTail> read_agent_log(const fs::path& data_folder, const std::string& session_id,
                                    const std::string& issue_id, std::uint64_t max_bytes) {
  auto record = read_record(data_folder, session_id);
  if (!record) return fail(record.error());
  const auto item = std::find_if(record->items.rbegin(), record->items.rend(),
                                 [&](const HistoryItem& i) { return i.issue_id == issue_id; });
  if (item == record->items.rend())
    return fail("ZUN session " + session_id + " worked on no issue " + issue_id + ".");
  if (!item->log_path)
    return fail("The agent has not started on " + issue_id + " in ZUN session " + session_id + ", so it has no log yet.");
  // The path is formed from the sanitised names, never taken from the file.
  const fs::path path = agent_log_file(data_folder, session_id, item->repo, item->number);
  auto folder = open_private_folder(data_folder, {kLogs, journal_name(session_id)}, false);
  if (!folder) return fail("Could not read the agent log " + path.string() + ": " + folder.error() + ".");
  files::ReadState state = files::ReadState::Missing;
  std::string error;
  const int fd = folder->open() ? files::open_regular_file(path, state, error) : -1;
  if (fd < 0) {
    if (state == files::ReadState::Missing)
      return fail("The agent log of " + issue_id + " is no longer on " + std::string(platform::kThisMachine) + ": " +
                  path.string());
    // The reader names the path; said once here.
    if (error.starts_with(path.string() + " ")) error = "it" + error.substr(path.string().size());
    return fail("Could not read the agent log " + path.string() + ": " + error + ".");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int stat_error = errno;
    ::close(fd);
    return fail("Could not read the agent log " + path.string() + ": " + os_text(stat_error));
  }
  AgentLogTail tail;
  tail.path = path.string();
  tail.size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t want = std::min(tail.size, max_bytes);
  tail.truncated = want < tail.size;
  std::string bytes(want, '\0');
  std::uint64_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(tail.size - want + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank meanwhile (compaction): answer what was read
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  std::string_view view = bytes;
  // A cut inside a UTF-8 sequence: start at the next character instead.
  if (tail.truncated) {
    for (int i = 0; i < 3 && !view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80; ++i)
      view.remove_prefix(1);
  }
  tail.text = text::from_utf8_lossy(view);
  return tail;
}

}  // namespace zun::journal
