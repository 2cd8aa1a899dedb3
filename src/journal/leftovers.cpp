/*
 * Ends agents left behind by sessions whose journal still says "running", then marks those
 * journals interrupted. The pass over the listed records hands each match to the single-session
 * step, which ends the agent first so that the note about it goes into the same call that marks
 * the journal.
 */
#include "journal/leftovers.h"

#include "journal/history.h"
#include "support/process_identity.h"

namespace zun::journal {
namespace fs = std::filesystem;

std::string agent_ended_note(long pid) {
  return "Its agent (process " + std::to_string(pid) + ") was still running and has been ended.";
}

std::optional<std::string> end_recorded_agent(const fs::path& data_folder, const std::string& session_id) {
  auto record = read_record(data_folder, session_id);
  if (!record || !record->agent_process) return std::nullopt;
  const AgentProcess& agent = *record->agent_process;
  // The start time goes with the pid because the system reuses process ids. Any answer but Ended
  // gives no note.
  if (process::end_leftover_group(agent.pid, agent.start_time) != process::LeftoverGroup::Ended) return std::nullopt;
  return agent_ended_note(agent.pid);
}

void settle_interrupted(const fs::path& data_folder, const std::string& session_id,
                        const std::optional<std::string>& message) {
  const auto note = end_recorded_agent(data_folder, session_id);
  // Unwritten, the journal stays "running" and is settled again at the next start.
  (void)mark_interrupted(data_folder, session_id, message, note);
}

void settle_abandoned_journals(const fs::path& data_folder, const std::string& except,
                               const std::optional<std::string>& message) {
  for (const HistoryRecord& record : list_records(data_folder)) {
    // The `except` session is passed over even when its phase is "running".
    if (record.phase != "running" || record.session_id == except) continue;
    settle_interrupted(data_folder, record.session_id, message);
  }
}

}  // namespace zun::journal
