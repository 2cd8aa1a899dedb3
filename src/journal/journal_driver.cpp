/*
 * Wraps a live session driver so that a journal file follows the session while it runs. The
 * wrapper calls the inner driver, then passes arguments and result to the journal, which changes
 * its record in memory and rewrites the whole file. Journal calls that carry no run id act on the
 * newest item, so an issue has to be claimed or continued before its worktree, log and outcome are
 * noted. Updates that carry a run id find their item through the map filled by run_created. At the
 * end, finish settles the items from the session's snapshot and tells earlier sessions how their
 * continued issues ended.
 */
#include "journal/journal_driver.h"

#include <utility>
#include <variant>

#include "supervisor/session_loop.h"
#include "support/process_identity.h"
#include "support/text.h"

namespace zun::journal {
namespace fs = std::filesystem;
using namespace zun::supervisor;

namespace {

// Gives the words that HistoryItem::status stores.
const char* status_text(SessionItemStatus status) {
  switch (status) {
    case SessionItemStatus::Running: return "running";
    case SessionItemStatus::Done: return "done";
    case SessionItemStatus::Failed: return "failed";
    case SessionItemStatus::NeedsInput: return "needs_input";
  }
  // Reached for a value outside the named ones: the item then counts as failed rather than as
  // still running.
  return "failed";
}

// Rejects "running" and any unknown word, so that run_updated settles an item on these three words
// alone.
bool is_final_status(std::string_view status) {
  return status == "done" || status == "failed" || status == "needs_input";
}

// Every alternative of the variant must have a `report` string. The reference points into
// `outcome`, so it must not outlive it.
const std::string& outcome_report(const AgentOutcome& outcome) {
  return std::visit([](const auto& o) -> const std::string& { return o.report; }, outcome);
}

}  // namespace

// The record takes phase "running" from its default. It is saved before prune, so that the new
// journal is already in the folder when old ones are cleared out.
SessionJournal::SessionJournal(fs::path data_folder, std::string session_id, std::string agent, LogLimits log_limits)
    : data_folder_(std::move(data_folder)), log_limits_(log_limits) {
  record_.session_id = std::move(session_id);
  record_.agent = std::move(agent);
  record_.started_at = utc_now();
  save();
  prune(data_folder_);
}

// The pointer goes into the items vector: the next claim may move the items, so it must not be
// kept beyond the current call. nullptr means that nothing has been claimed yet.
HistoryItem* SessionJournal::latest() { return record_.items.empty() ? nullptr : &record_.items.back(); }

// Writes the full record each time, so a change missed by one failed write reaches the disk with
// the next one that succeeds. The flag is not taken back after that, because the file was behind
// for a while.
void SessionJournal::save() {
  if (write_record(data_folder_, record_)) return;
  // The file on disk now lacks a change: the record says so from its next write on,
  // as an agent log that lost output does.
  record_.journal_incomplete = true;
}

// Appends without looking for an earlier item of the same issue: finish pairs items with the
// snapshot by position, so there must be one entry per claim. The status stays at its default,
// "running".
void SessionJournal::claimed(const ClaimedIssue& issue) {
  HistoryItem item;
  item.issue_id = issue.issue_id;
  item.repo = issue.repo;
  item.number = issue.number;
  item.title = issue.title;
  item.issue_url = issue.url;
  item.started_at = utc_now();
  record_.items.push_back(std::move(item));
  save();
}

// claimed appends the item and writes it once; the second save adds what is special to a
// continuation. The path goes through from_utf8_lossy because a file name may hold bytes that are
// not UTF-8, which the JSON library will not write out by default.
void SessionJournal::continued(const Continuation& continuation) {
  claimed(continuation.issue);
  HistoryItem& item = record_.items.back();
  item.worktree_path = text::from_utf8_lossy(continuation.worktree.native());
  item.branch = continuation.branch;
  item.continues = Continues{continuation.earlier_session_id, continuation.question};
  save();
}

// Leaves the status at "running": a refused run has no id for run_updated to find, so finish
// settles the item. The outcome line is taken from the report after it was cut, so the two agree.
void SessionJournal::run_refused(const std::string& error) {
  HistoryItem* item = latest();
  if (!item) return;
  item->report = text::truncate(error, kRunReportLimit);
  item->outcome_line = outcome_line(*item->report);
  save();
}

// Does nothing for an item that continues no earlier one or is still running. The phrase is built
// from the item as it stands, so status and pull request must be set before this call.
void SessionJournal::settle_continuation(HistoryItem& item) {
  if (!item.continues || item.status == "running") return;
  // Best effort: the earlier journal may be gone or unwritable; this session's item
  // still says what it continued.
  (void)set_continued_in(data_folder_, item.continues->session_id, item.issue_id,
                         ContinuedIn{record_.session_id, continuation_outcome(item)});
}

// Must follow the claim of the same issue, since the id is tied to the newest item. An index is
// stored rather than a pointer because the vector moves its items as it grows: after the third
// claim, the id maps to 2.
void SessionJournal::run_created(const std::string& run_id) {
  if (record_.items.empty()) return;
  runs_[run_id] = record_.items.size() - 1;
}

void SessionJournal::worktree_prepared(const fs::path& worktree, const std::string& branch) {
  HistoryItem* item = latest();
  if (!item) return;
  item->worktree_path = text::from_utf8_lossy(worktree.native());
  item->branch = branch;
  save();
}

// The log is returned even when there is no item to note it on, and a log that could not be opened
// in full is marked at once. agent_ended sets the mark again when the run is over.
std::unique_ptr<AgentLog> SessionJournal::open_log(const ClaimedIssue& issue, bool further) {
  const fs::path file = agent_log_file(data_folder_, record_.session_id, issue.repo, issue.number);
  auto log = further ? AgentLog::continued(file, log_limits_, data_folder_)
                     : std::make_unique<AgentLog>(file, log_limits_, data_folder_);
  if (HistoryItem* item = latest()) {
    item->log_path = text::from_utf8_lossy(log->path().native());
    item->log_incomplete = !log->complete();
    save();
  }
  return log;
}

// Needs the process to be alive, as the start time is read from the system now. Without it nothing
// is stored, since a pid alone could later belong to another process.
void SessionJournal::agent_started(long pid) {
  const auto started = process::process_start_time(pid);
  if (!started) return;  // already gone: nothing to end later
  record_.agent_process = AgentProcess{pid, *started};
  save();
}

// The process entry is cleared first, and saved even without an item, so that a finished agent is
// not left on record as running. An error instead of an outcome keeps whatever report the item
// already had.
void SessionJournal::agent_ended(const AgentLog& log, const Result<AgentOutcome>& outcome) {
  record_.agent_process.reset();
  HistoryItem* item = latest();
  if (!item) return save();
  item->log_incomplete = !log.complete();
  if (outcome) {
    item->report = text::truncate(outcome_report(*outcome), kRunReportLimit);
    item->outcome_line = outcome_line(*item->report);
  }
  save();
}

// Empty usage is dropped so that an item without figures stays nullopt, which session_usage tells
// apart from zero. The optional has to be filled before += can add to it.
void SessionJournal::agent_usage(const RunUsage& usage) {
  HistoryItem* item = latest();
  if (!item || usage.empty()) return;
  if (!item->usage) item->usage.emplace();
  *item->usage += usage;
  save();
}

void SessionJournal::check(const CheckRecord& check) {
  HistoryItem* item = latest();
  if (!item) return;
  item->check = check;
  save();
}

// Notes a run that met a setback, or one that followed an earlier run. A single clean run leaves
// no attempt; a first run with a setback and a clean second one leave two, the second without a
// setback.
void SessionJournal::attempt_ended(const std::string& started_at, const Result<AgentOutcome>& outcome,
                                   bool further) {
  HistoryItem* item = latest();
  if (!item) return;
  // An error result and an outcome other than Failed both give a null pointer here, and so count
  // as no setback.
  const Failed* failed = outcome ? std::get_if<Failed>(&*outcome) : nullptr;
  const bool setback = failed && failed->setback;
  if (!setback && !further) return;
  AttemptRecord attempt{started_at, utc_now(), std::nullopt, std::nullopt};
  if (setback) {
    attempt.setback = std::string(to_string(failed->setback->kind));
    attempt.message = text::truncate(failed->setback->message, kOutcomeLineLimit);
  }
  item->attempts.attempts.push_back(std::move(attempt));
  save();
}

void SessionJournal::waited(const AgentWait& wait) {
  HistoryItem* item = latest();
  if (!item) return;
  item->attempts.waits.push_back(
      WaitRecord{std::string(to_string(wait.reason)), utc_time(wait.from), utc_time(wait.until), wait.stopped});
  save();
}

// Overwrites whatever stood there, also with nullopt, when the finished work has no pull request.
void SessionJournal::pull_request(const std::optional<std::string>& url) {
  HistoryItem* item = latest();
  if (!item) return;
  item->pull_request_url = url;
  save();
}

// Takes a body of any shape: an unknown run id, a body that is no object, or a status that is
// missing, no string or not final leaves the record alone. A report in the body replaces the one
// from agent_ended, and the outcome line is worked out anew with it.
void SessionJournal::run_updated(const std::string& run_id, const nlohmann::json& body) {
  const auto run = runs_.find(run_id);
  if (run == runs_.end() || !body.is_object()) return;
  const auto status = body.find("status");
  if (status == body.end() || !status->is_string() || !is_final_status(status->get_ref<const std::string&>()))
    return;
  HistoryItem& item = record_.items.at(run->second);
  item.status = status->get<std::string>();
  if (auto report = body.find("report"); report != body.end() && report->is_string()) {
    item.report = report->get<std::string>();
    item.outcome_line = outcome_line(*item.report);
  }
  item.ended_at = utc_now();
  save();
  // Comes after the save, so this session's own journal already holds the result when the earlier
  // session's is touched.
  settle_continuation(item);
}

void SessionJournal::session_updated(const nlohmann::json& body) {
  if (!body.is_object()) return;
  bool changed = false;
  // A counter that is missing, no integer or negative keeps its old value. The file is rewritten
  // when at least one counter was taken.
  const auto count = [&](const char* key, std::uint32_t& into) {
    if (auto it = body.find(key); it != body.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      into = it->get<std::uint32_t>();
      changed = true;
    }
  };
  count("completed_count", record_.completed_count);
  count("failed_count", record_.failed_count);
  count("needs_input_count", record_.needs_input_count);
  if (changed) save();
}

void SessionJournal::outage(const OutageEntry& entry) {
  record_.service.outages.push_back(entry);
  save();
}

// A run's update also gets the issue id, looked up while the map is at hand, because the run map
// is not part of the stored record. An unknown run id, or a session update, goes in as it came.
void SessionJournal::undelivered(PendingUpdate update) {
  if (update.kind == "run") {
    if (const auto run = runs_.find(update.id); run != runs_.end()) update.issue_id = record_.items.at(run->second).issue_id;
  }
  record_.service.undelivered.push_back(std::move(update));
  save();
}

// The snapshot overrides the counters gathered from session updates, including those the service
// never took.
void SessionJournal::finish(const SupervisorSnapshot& snapshot) {
  const std::string now = utc_now();
  record_.phase = snapshot.phase;
  record_.message = snapshot.message;
  record_.completed_count = snapshot.completed_count;
  record_.failed_count = snapshot.failed_count;
  record_.needs_input_count = snapshot.needs_input_count;
  record_.ended_at = now;
  record_.agent_process.reset();
  // Both lists hold one entry per claim, in the order of claiming.
  const std::size_t shared = std::min(record_.items.size(), snapshot.items.size());
  for (std::size_t i = 0; i < shared; ++i) {
    HistoryItem& item = record_.items[i];
    const SessionItem& settled = snapshot.items[i];
    // A position where the ids differ is passed over, so that one issue's result never lands on
    // another.
    if (item.issue_id != settled.issue_id) continue;
    item.status = status_text(settled.status);
    // Unlike pull_request, a missing address here does not wipe one already noted.
    if (settled.pull_request_url) item.pull_request_url = settled.pull_request_url;
    // Keeps the end time run_updated gave; the session's own end stands in for items that had
    // none.
    if (!item.ended_at) item.ended_at = now;
    // An issue the session's own failure ended says why.
    if (item.status == "failed" && !item.outcome_line && snapshot.phase == "failed") item.outcome_line = snapshot.message;
  }
  save();
  // Runs also for items run_updated has already settled, because the snapshot may have changed
  // their status or pull request since then.
  for (HistoryItem& item : record_.items) settle_continuation(item);
}

// `inner` and `journal` are held by reference, so both must outlive this driver. The two watch
// functions may be empty, and watched_run tests them before use.
JournalDriver::JournalDriver(SessionDriver& inner, SessionJournal& journal,
                             std::function<void(AgentOutputSink)> watch_agent,
                             std::function<void(AgentSpawnSink)> watch_spawn)
    : inner_(inner), journal_(journal), watch_agent_(std::move(watch_agent)), watch_spawn_(std::move(watch_spawn)) {}

Result<AgentCommand> JournalDriver::preflight(const std::string& agent) { return inner_.preflight(agent); }

Result<std::optional<ClaimedIssue>> JournalDriver::claim_next(const std::string& session_id) {
  auto claimed = inner_.claim_next(session_id);
  // Two tests: the first for an error, the second for a good answer with no issue in it. Neither
  // case opens an item.
  if (claimed && *claimed) journal_.claimed(**claimed);
  return claimed;
}

Result<bool> JournalDriver::stop_requested() { return inner_.stop_requested(); }

Result<std::optional<Continuation>> JournalDriver::next_continuation(const std::string& session_id) {
  auto continued = inner_.next_continuation(session_id);
  if (continued && *continued) journal_.continued(**continued);
  return continued;
}

// The claim has already opened the item, so the run's id or the refusal text lands on the right
// one.
Result<std::string> JournalDriver::create_run(const std::string& session_id, const ClaimedIssue& issue,
                                              const std::string& agent) {
  auto run = inner_.create_run(session_id, issue, agent);
  if (run)
    journal_.run_created(*run);
  else
    journal_.run_refused(run.error());
  return run;
}

namespace {

// A final update (one that sets the status) that got no answer is kept for a later
// delivery.
bool keep_for_later(const Status& result, const nlohmann::json& body, const SessionDriver& driver) {
  // For example, {"status":"done"} with no answer is kept. The same body refused by an answer is
  // not, and neither is {"completed_count":2}, which sets no status.
  if (result || !body.is_object() || !driver.last_request_unanswered()) return false;
  const auto status = body.find("status");
  return status != body.end() && status->is_string() && status->get_ref<const std::string&>() != "running";
}

}  // namespace

Status JournalDriver::patch_run(const std::string& run_id, const nlohmann::json& body) {
  auto result = inner_.patch_run(run_id, body);
  // The loop settles the item whether or not the service took the update.
  journal_.run_updated(run_id, body);
  if (keep_for_later(result, body, inner_)) journal_.undelivered({"run", run_id, body, std::nullopt});
  return result;
}

// Counters are noted when the service took them; finish sets the final values from the snapshot in
// any case.
Status JournalDriver::patch_session(const std::string& session_id, const nlohmann::json& body) {
  auto result = inner_.patch_session(session_id, body);
  if (result) journal_.session_updated(body);
  if (keep_for_later(result, body, inner_)) journal_.undelivered({"session", session_id, body, std::nullopt});
  return result;
}

Status JournalDriver::prepare_worktree(const fs::path& checkout, const fs::path& worktree, const std::string& branch,
                                       const std::string& default_branch) {
  auto result = inner_.prepare_worktree(checkout, worktree, branch, default_branch);
  // After a failure the item gets no worktree path, and the listing of kept worktrees passes over
  // items without one.
  if (result) journal_.worktree_prepared(worktree, branch);
  return result;
}

// Wraps the three ways to run the agent with the same steps. The log is opened and the observers
// are installed before the run, so that output and process start are caught from the beginning.
// `further` says that this is another run of an issue already run in this session.
Result<AgentOutcome> JournalDriver::watched_run(const ClaimedIssue& issue, bool further,
                                                const std::function<Result<AgentOutcome>()>& run) {
  const std::string started_at = utc_now();
  std::unique_ptr<AgentLog> log = journal_.open_log(issue, further);
  // Sets the new output apart from that of the earlier run in the same log.
  if (further) log->write("\n[zun.velto ran the agent again]\n");
  if (watch_agent_) watch_agent_([&log](process::Stream, std::string_view chunk) { log->write(chunk); });
  if (watch_spawn_) {
    watch_spawn_([this](long pid) {
      // The sink is called from within the inner driver's run, so an exception from the journal
      // must not escape into it.
      try {
        journal_.agent_started(pid);
      } catch (...) {
        // The record stays short; the run goes on.
      }
    });
  }
  auto outcome = run();
  // The output observer refers to the local `log`, so it has to be removed before this function
  // returns.
  if (watch_agent_) watch_agent_(nullptr);
  if (watch_spawn_) watch_spawn_(nullptr);
  // The log is finished before agent_ended asks whether it is complete, so that a loss in the last
  // writes is counted too.
  log->finish();
  journal_.agent_ended(*log, outcome);
  journal_.attempt_ended(started_at, outcome, further);
  return outcome;
}

Result<AgentOutcome> JournalDriver::run_agent(const std::string& agent, const AgentCommand& command,
                                              const fs::path& worktree, const ClaimedIssue& issue) {
  return watched_run(issue, false, [&] { return inner_.run_agent(agent, command, worktree, issue); });
}

Result<AgentOutcome> JournalDriver::run_agent_again(const std::string& agent, const AgentCommand& command,
                                                    const fs::path& worktree, const ClaimedIssue& issue,
                                                    const std::string& note) {
  return watched_run(issue, true, [&] { return inner_.run_agent_again(agent, command, worktree, issue, note); });
}

Result<AgentOutcome> JournalDriver::continue_agent(const std::string& agent, const AgentCommand& command,
                                                   const fs::path& worktree, const ClaimedIssue& issue,
                                                   const std::string& note) {
  // `further` is false although the issue was worked on before: that was another session, and in
  // this one it is the first run, with a log of its own.
  return watched_run(issue, false, [&] { return inner_.continue_agent(agent, command, worktree, issue, note); });
}

void JournalDriver::waited(const AgentWait& wait) {
  inner_.waited(wait);
  journal_.waited(wait);
}

// Reads what agent_usage has put into the record; the wrapper adds no usage itself. With no
// figures yet, the answer is an empty RunUsage.
RunUsage JournalDriver::spent() { return session_usage(journal_.record()).value_or(RunUsage{}); }

Result<FinalizedWork> JournalDriver::finalize_success(const std::string& session_id, const ClaimedIssue& issue,
                                                      const fs::path& checkout, const fs::path& worktree,
                                                      const std::string& branch, const std::string& report) {
  auto work = inner_.finalize_success(session_id, issue, checkout, worktree, branch, report);
  if (work) journal_.pull_request(work->pull_request_url);
  return work;
}

}  // namespace zun::journal
