/*
 * Converts session records to JSON and back, and derives the short texts shown for an item's
 * outcome. There are three output forms: the stored file, the full record for display, and a
 * summary. record_head gives the members they share, and full_json builds the first two, with a
 * flag that separates what is stored from what is looked up at output time. Input goes from
 * parse_record through read_record_json to one reader per nested object, and the first reader that
 * fails ends the parse with its error.
 */
#include "journal/history_record.h"

#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "supervisor/item_outcome.h"
#include "support/json_fields.h"
#include "support/text.h"

namespace zun::journal {
namespace fs = std::filesystem;
namespace fields = json_fields;
using ordered = nlohmann::ordered_json;

namespace {

// Both members are left out when unset, and so is the outcome inside continuedIn, whereas
// item_json writes its unset text members as null.
void write_continuation(ordered& j, const HistoryItem& item) {
  if (item.continued_in) {
    ordered in = ordered::object();
    in["sessionId"] = item.continued_in->session_id;
    if (item.continued_in->outcome) in["outcome"] = *item.continued_in->outcome;
    j["continuedIn"] = std::move(in);
  }
  if (item.continues)
    j["continues"] = ordered{{"sessionId", item.continues->session_id}, {"question", item.continues->question}};
}

ordered item_json(const HistoryItem& item, bool with_worktree_exists) {
  ordered j = ordered::object();
  j["issueId"] = item.issue_id;
  j["repo"] = item.repo;
  j["number"] = item.number;
  j["title"] = item.title;
  j["issueUrl"] = item.issue_url;
  j["status"] = item.status;
  j["report"] = fields::text_or_null(item.report);
  j["outcomeLine"] = fields::text_or_null(item.outcome_line);
  j["branch"] = fields::text_or_null(item.branch);
  j["worktreePath"] = fields::text_or_null(item.worktree_path);
  // This looks at the disk at the time of the call, so the answer belongs in the display form
  // only; in a stored file it would go stale.
  if (with_worktree_exists) j["worktreeExists"] = worktree_exists(item);
  j["logPath"] = fields::text_or_null(item.log_path);
  j["logIncomplete"] = item.log_incomplete;
  j["pullRequestUrl"] = fields::text_or_null(item.pull_request_url);
  j["startedAt"] = item.started_at;
  j["endedAt"] = fields::text_or_null(item.ended_at);
  if (item.usage) j["usage"] = usage_json(*item.usage);
  if (item.check) j["check"] = check_json(*item.check);
  write_attempts(j, item.attempts);
  write_continuation(j, item);
  return j;
}

ordered record_head(const HistoryRecord& record) {
  ordered j = ordered::object();
  j["sessionId"] = record.session_id;
  j["agent"] = record.agent;
  j["startedAt"] = record.started_at;
  j["endedAt"] = fields::text_or_null(record.ended_at);
  j["phase"] = record.phase;
  j["message"] = fields::text_or_null(record.message);
  j["completedCount"] = record.completed_count;
  j["failedCount"] = record.failed_count;
  j["needsInputCount"] = record.needs_input_count;
  // Summed from the items on each output. read_record_json does not read this member back, so the
  // items remain the only source of the total.
  if (auto usage = session_usage(record)) j["usage"] = usage_json(*usage);
  if (record.journal_incomplete) j["journalIncomplete"] = true;
  return j;
}

// with_worktree_exists chooses the whole form, not just that one member: true gives the display
// form with questions and answers, false the file form with the agent process. Answers are looked
// up only in the display form.
ordered full_json(const HistoryRecord& record, bool with_worktree_exists, const AnswerLookup& answers = nullptr) {
  ordered j = record_head(record);
  j["interrupted"] = record.interrupted;
  ordered items = ordered::array();
  for (const auto& item : record.items) {
    ordered entry = item_json(item, with_worktree_exists);
    // Answered when read, never stored.
    if (with_worktree_exists && item.status == "needs_input") {
      // For an item that needs input, the outcome line is the question itself, since outcome_line
      // has taken the marker off.
      entry["question"] = fields::text_or_null(item.outcome_line);
      // The lookup may be empty, as its default is, and must not be called then.
      if (answers) {
        if (auto answer = answers(record.session_id, item.issue_id))
          entry["answer"] = ordered{{"text", answer->text}, {"savedAt", answer->saved_at}};
      }
    }
    items.push_back(std::move(entry));
  }
  j["items"] = std::move(items);
  write_service_record(j, record.service);
  // Only on disk, and only while an agent runs.
  if (!with_worktree_exists && record.agent_process)
    j["agentProcess"] = {{"pid", record.agent_process->pid}, {"startTime", record.agent_process->start_time}};
  return j;
}

// Sets `into` from a member reader's value.
template <class T, class U>
Status set(T& into, Result<U> read) {
  ZUN_TRY_LET(value, std::move(read));
  // The cast narrows without a check of its own, so the reader passed in has to bound the value
  // first. The counts do so by giving whole_number_or the limit kMaxCount.
  into = static_cast<T>(std::move(value));
  return {};
}

// The largest value a uint32_t count can hold, 4294967295.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

Result<AgentProcess> read_agent_process(const nlohmann::json& value, const std::string& where) {
  AgentProcess process;
  // Read with the widest limit, so that a pid that is too large gets the message below. A missing
  // pid reads as 0 and is refused there too.
  ZUN_TRY_LET(pid, fields::whole_number_or(value, "pid", std::numeric_limits<std::uint64_t>::max(), 0, where));
  ZUN_TRY(set(process.start_time,
              fields::whole_number_or(value, "startTime", std::numeric_limits<std::uint64_t>::max(), 0, where)));
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return fail("invalid value for `pid` in " + where + ": " + std::to_string(pid) + " is no process id");
  process.pid = static_cast<long>(pid);
  return process;
}

Result<ContinuedIn> read_continued_in(const nlohmann::json& value, const std::string& where) {
  ContinuedIn in;
  ZUN_TRY(set(in.session_id, fields::text(value, "sessionId", where)));
  ZUN_TRY(set(in.outcome, fields::optional_text(value, "outcome", where)));
  return in;
}

Result<Continues> read_continues(const nlohmann::json& value, const std::string& where) {
  Continues continues;
  ZUN_TRY(set(continues.session_id, fields::text(value, "sessionId", where)));
  ZUN_TRY(set(continues.question, fields::text_or(value, "question", "", where)));
  return continues;
}

Result<HistoryItem> read_item(const nlohmann::json& entry, const std::string& where) {
  ZUN_TRY(fields::expect_object(entry, "an item object", where));
  HistoryItem item;
  // The field's current value is the fallback, so a missing member keeps the default that
  // HistoryItem gives it.
  const auto text = [&](std::string& into, const char* key) {
    return set(into, fields::text_or(entry, key, into, where));
  };
  const auto optional = [&](std::optional<std::string>& into, const char* key) {
    return set(into, fields::optional_text(entry, key, where));
  };
  // The one member an item must have: fields::text takes no fallback. The others may be missing,
  // so a journal without them still reads.
  ZUN_TRY(set(item.issue_id, fields::text(entry, "issueId", where)));
  ZUN_TRY(text(item.repo, "repo"));
  ZUN_TRY(set(item.number, fields::whole_number_or(entry, "number", std::numeric_limits<std::uint64_t>::max(),
                                                   item.number, where)));
  ZUN_TRY(text(item.title, "title"));
  ZUN_TRY(text(item.issue_url, "issueUrl"));
  ZUN_TRY(text(item.status, "status"));
  ZUN_TRY(optional(item.report, "report"));
  ZUN_TRY(optional(item.outcome_line, "outcomeLine"));
  ZUN_TRY(optional(item.branch, "branch"));
  ZUN_TRY(optional(item.worktree_path, "worktreePath"));
  ZUN_TRY(optional(item.log_path, "logPath"));
  ZUN_TRY(set(item.log_incomplete, fields::boolean_or(entry, "logIncomplete", false, where)));
  ZUN_TRY(optional(item.pull_request_url, "pullRequestUrl"));
  ZUN_TRY(text(item.started_at, "startedAt"));
  ZUN_TRY(optional(item.ended_at, "endedAt"));
  // Usage and check do not go through ZUN_TRY, so neither can end the read with an error. A usage
  // member that is not an object is ignored, and the item then counts as having none.
  if (auto usage = entry.find("usage"); usage != entry.end() && usage->is_object()) item.usage = read_usage(*usage);
  if (auto check = entry.find("check"); check != entry.end()) item.check = read_check(*check);
  ZUN_TRY(set(item.attempts, read_attempts(entry, where)));
  ZUN_TRY(set(item.continued_in, fields::object_of<ContinuedIn>(entry, "continuedIn", read_continued_in, where)));
  ZUN_TRY(set(item.continues, fields::object_of<Continues>(entry, "continues", read_continues, where)));
  return item;
}

Result<HistoryRecord> read_record_json(const nlohmann::json& j) {
  HistoryRecord record;
  const auto count = [&](std::uint32_t& into, const char* key) {
    return set(into, fields::whole_number_or(j, key, kMaxCount, into));
  };
  // Required, because read_record and list_journals compare this id with the name the file was
  // found under.
  ZUN_TRY(set(record.session_id, fields::text(j, "sessionId")));
  ZUN_TRY(set(record.agent, fields::text_or(j, "agent", record.agent)));
  ZUN_TRY(set(record.started_at, fields::text_or(j, "startedAt", record.started_at)));
  ZUN_TRY(set(record.ended_at, fields::optional_text(j, "endedAt")));
  ZUN_TRY(set(record.phase, fields::text_or(j, "phase", record.phase)));
  ZUN_TRY(set(record.message, fields::optional_text(j, "message")));
  ZUN_TRY(count(record.completed_count, "completedCount"));
  ZUN_TRY(count(record.failed_count, "failedCount"));
  ZUN_TRY(count(record.needs_input_count, "needsInputCount"));
  ZUN_TRY(set(record.interrupted, fields::boolean_or(j, "interrupted", false)));
  ZUN_TRY(set(record.journal_incomplete, fields::boolean_or(j, "journalIncomplete", false)));
  // One malformed item fails the whole record; items are not skipped one by one.
  ZUN_TRY(set(record.items, fields::array_of<HistoryItem>(j, "items", read_item)));
  ZUN_TRY(set(record.agent_process, fields::object_of<AgentProcess>(j, "agentProcess", read_agent_process)));
  ZUN_TRY(set(record.service, read_service_record(j)));
  return record;
}

// The parser's own words without its "[json.exception...] " tag.
std::string parser_words(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

// Fractions of a second are dropped. With a four-digit year the result has 20 characters, which
// fits the buffer, and its fixed width lets the sorts in the journal compare times as plain text.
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
    // The last line may have no newline: end is then npos, substr takes all that is left, and
    // report becomes empty, which ends the loop.
    const auto end = report.find('\n');
    std::string_view line = report.substr(0, end);
    report = end == std::string_view::npos ? std::string_view{} : report.substr(end + 1);
    // Trimming first lets an indented heading lose its marks too. "## Result" turns into "#
    // Result" and then "Result"; a line of nothing but marks ends up empty and is dropped.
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
  // A bare DONE, like a marker with nothing after it, says nothing about the result, so the next
  // non-blank line is used: "DONE", a blank line and "## Fixed the parser" give "Fixed the
  // parser". If no line follows, there is no outcome line.
  if (line == "DONE") line = {};
  if (line.empty()) {
    if (++at >= lines.size()) return std::nullopt;
    line = lines[at];
  }
  // The lines are views into the caller's report; the returned string holds its own copy, so it
  // may outlive the report.
  return text::truncate(line, kOutcomeLineLimit);
}

std::optional<supervisor::RunUsage> session_usage(const HistoryRecord& record) {
  // Stays nullopt until an item with usage turns up, so that unknown usage is not reported as
  // zero. The emplace has to come before the addition, as an empty optional must not be
  // dereferenced.
  std::optional<supervisor::RunUsage> total;
  for (const auto& item : record.items) {
    if (!item.usage) continue;
    if (!total) total.emplace();
    *total += *item.usage;
  }
  return total;
}

std::string to_file_json(const HistoryRecord& record) {
  // The replace handler swaps invalid UTF-8 for a replacement character. With the library's
  // default handler, dump would throw on it, and a single bad byte in a title or message would
  // keep the record from being written.
  return full_json(record, false).dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

Result<HistoryRecord> parse_record(std::string_view bytes) {
  // Answered before parsing, so that an empty or blank file gets a plain reason instead of the
  // parser's syntax error.
  if (text::trim(bytes).empty()) return fail("the file is empty");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return fail("it is not complete JSON: " + parser_words(error.what()));
  }
  if (!j.is_object()) return fail(std::string("it holds a JSON ") + j.type_name() + ", not a session record");
  try {
    // The JSON library reports a wrong type or missing key by throwing. Turning that into a failed
    // Result lets list_journals go on with the other files.
    return read_record_json(j);
  } catch (const nlohmann::json::exception& error) {
    return fail(parser_words(error.what()));
  }
}

ordered record_json(const HistoryRecord& record, const AnswerLookup& answers) {
  return full_json(record, true, answers);
}

bool worktree_exists(const HistoryItem& item) {
  std::error_code ec;
  // The path is tested before it is dereferenced, and with ec a failed lookup counts as no
  // worktree instead of throwing.
  return item.worktree_path.has_value() && fs::is_directory(*item.worktree_path, ec);
}

std::string continuation_outcome(const HistoryItem& item) {
  if (item.status == "done") {
    if (!item.pull_request_url) return "done, nothing to commit";
    const std::string& url = *item.pull_request_url;
    // "/pull/" has six characters, so the number starts at + 6: a URL ending in "/pull/42" gives
    // "draft PR #42". If nothing follows the slash, the plain "draft PR" is used.
    if (const auto at = url.rfind("/pull/"); at != std::string::npos && at + 6 < url.size())
      return "draft PR #" + url.substr(at + 6);
    return "draft PR";
  }
  if (item.status == "needs_input") return "needs input again";
  // Whether the user stopped the item is worked out from the status and the outcome line together.
  // Any status not matched by then is reported as failed.
  if (supervisor::stopped_by_user(item.status, item.outcome_line)) return "stopped";
  return "failed";
}

ordered summary_json(const HistoryRecord& record) {
  ordered j = record_head(record);
  // Only the number of items is given, so a list of sessions does not carry every item.
  // undeliveredUpdates appears only when there is at least one.
  j["itemCount"] = record.items.size();
  if (!record.service.undelivered.empty()) j["undeliveredUpdates"] = record.service.undelivered.size();
  return j;
}

}  // namespace zun::journal
