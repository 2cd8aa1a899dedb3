#pragma once
// Records a session while it runs, by watching the driver it works through: the
// JournalDriver hands every operation to the live driver unchanged and notes its
// arguments and result in the SessionJournal, which rewrites the session's journal
// file after every change. Nothing here changes what the session does: a journal or
// log that cannot be written only leaves the record short, and marked so (the
// record's journal_incomplete, an item's log_incomplete).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "journal/agent_log.h"
#include "journal/history.h"
#include "supervisor/session_driver.h"
#include "supervisor/snapshot.h"
#include "support/process.h"

namespace zun::journal {

class SessionJournal {
 public:
  // Starts the session's record ("running", started now), writes it and keeps the
  // kKeptSessions newest journals.
  SessionJournal(std::filesystem::path data_folder, std::string session_id, std::string agent,
                 LogLimits log_limits = {});

  void claimed(const supervisor::ClaimedIssue& issue);
  // Opens the item of an issue continued from an earlier session: in that session's
  // kept worktree and branch, with what it continues.
  void continued(const supervisor::Continuation& continuation);
  // The service refused the run of the latest item: its text is the item's report.
  void run_refused(const std::string& error);
  void run_created(const std::string& run_id);
  void worktree_prepared(const std::filesystem::path& worktree, const std::string& branch);
  // Opens the log of the latest claimed issue's agent run; `further` continues the
  // log of its earlier run.
  std::unique_ptr<AgentLog> open_log(const supervisor::ClaimedIssue& issue, bool further = false);
  // The running agent's process group, recorded until agent_ended so that a later
  // process can end it when this one dies without doing so.
  void agent_started(long pid);
  void agent_ended(const AgentLog& log, const Result<supervisor::AgentOutcome>& outcome);
  // Adds one agent run's usage to the latest claimed issue's.
  void agent_usage(const supervisor::RunUsage& usage);
  // The latest claimed issue's check record, as it stands.
  void check(const supervisor::CheckRecord& check);
  // Records a run of the latest issue when it met a setback of the agent's service or
  // followed one.
  void attempt_ended(const std::string& started_at, const Result<supervisor::AgentOutcome>& outcome, bool further);
  void waited(const supervisor::AgentWait& wait);
  void pull_request(const std::optional<std::string>& url);
  void run_updated(const std::string& run_id, const nlohmann::json& body);
  void session_updated(const nlohmann::json& body);
  // An outage of the service that the session's requests waited out or gave up on.
  void outage(const OutageEntry& entry);
  // A final update of a run or of the session that could not be delivered.
  void undelivered(PendingUpdate update);
  // The session's end as the snapshot shows it: phase, message, counters, and the
  // final status of every item.
  void finish(const supervisor::SupervisorSnapshot& snapshot);

  const HistoryRecord& record() const { return record_; }

 private:
  HistoryItem* latest();
  void save();
  // Once a continued item has settled, the earlier session's item is told how it ended.
  void settle_continuation(HistoryItem& item);

  std::filesystem::path data_folder_;
  LogLimits log_limits_;
  HistoryRecord record_;
  std::unordered_map<std::string, std::size_t> runs_;  // run id -> item index
};

using AgentOutputSink = std::function<void(process::Stream, std::string_view)>;
using AgentSpawnSink = std::function<void(long pid)>;

class JournalDriver final : public supervisor::SessionDriver {
 public:
  // `watch_agent` installs (or, with nullptr, removes) the observer of the inner
  // driver's agent runs; `watch_spawn` the same for the agent's start.
  JournalDriver(supervisor::SessionDriver& inner, SessionJournal& journal,
                std::function<void(AgentOutputSink)> watch_agent,
                std::function<void(AgentSpawnSink)> watch_spawn = nullptr);

  Result<supervisor::AgentCommand> preflight(const std::string& agent) override;
  Result<std::optional<supervisor::ClaimedIssue>> claim_next(const std::string& session_id) override;
  Result<bool> stop_requested() override;
  Result<std::string> create_run(const std::string& session_id, const supervisor::ClaimedIssue& issue,
                                 const std::string& agent) override;
  Status patch_run(const std::string& run_id, const nlohmann::json& body) override;
  Status patch_session(const std::string& session_id, const nlohmann::json& body) override;
  Status prepare_worktree(const std::filesystem::path& checkout, const std::filesystem::path& worktree,
                          const std::string& branch, const std::string& default_branch) override;
  Result<supervisor::AgentOutcome> run_agent(const std::string& agent, const supervisor::AgentCommand& command,
                                             const std::filesystem::path& worktree,
                                             const supervisor::ClaimedIssue& issue) override;
  Result<supervisor::FinalizedWork> finalize_success(const std::string& session_id,
                                                     const supervisor::ClaimedIssue& issue,
                                                     const std::filesystem::path& checkout,
                                                     const std::filesystem::path& worktree,
                                                     const std::string& branch, const std::string& report) override;
  Result<supervisor::AgentOutcome> run_agent_again(const std::string& agent, const supervisor::AgentCommand& command,
                                                   const std::filesystem::path& worktree,
                                                   const supervisor::ClaimedIssue& issue,
                                                   const std::string& note) override;
  Result<std::optional<supervisor::Continuation>> next_continuation(const std::string& session_id) override;
  Status check_kept_worktree(const std::filesystem::path& worktree, const std::string& branch) override {
    return inner_.check_kept_worktree(worktree, branch);
  }
  Result<supervisor::AgentOutcome> continue_agent(const std::string& agent, const supervisor::AgentCommand& command,
                                                  const std::filesystem::path& worktree,
                                                  const supervisor::ClaimedIssue& issue,
                                                  const std::string& note) override;
  void waited(const supervisor::AgentWait& wait) override;
  // The usage the journal holds for the session's issues, summed.
  supervisor::RunUsage spent() override;
  bool last_request_unanswered() const override { return inner_.last_request_unanswered(); }

 private:
  Result<supervisor::AgentOutcome> watched_run(const supervisor::ClaimedIssue& issue, bool further,
                                               const std::function<Result<supervisor::AgentOutcome>()>& run);

  supervisor::SessionDriver& inner_;
  SessionJournal& journal_;
  std::function<void(AgentOutputSink)> watch_agent_;
  std::function<void(AgentSpawnSink)> watch_spawn_;
};

}  // namespace zun::journal
