// From an agent's event stream to the live progress and the journal.
#include "session/agent_activity.h"

#include <string>
#include <vector>

#include "supervisor/run_figures.h"

namespace zun::session {

std::function<void(const driver::AgentEventReader&, bool)> agent_activity_observer(
    journal::SessionJournal& journal, supervisor::SessionControl* control) {
  return [&journal, control](const driver::AgentEventReader& events, bool ended) {
    const supervisor::RunUsage usage = events.usage();
    // Earlier runs on the same issue (fix-up passes) count towards "so far".
    supervisor::RunUsage so_far = usage;
    const auto& items = journal.record().items;
    if (!items.empty() && items.back().usage) so_far += *items.back().usage;
    // The session's runs so far: the journal holds the ended ones.
    supervisor::RunUsage session_so_far = journal::session_usage(journal.record()).value_or(supervisor::RunUsage{});
    session_so_far += usage;
    if (ended) journal.agent_usage(usage);
    if (!control) return;
    control->set_spent(session_so_far);
    // Every change is published: the reader tells only changes, and the last one may be
    // all an agent says for minutes.
    const std::string line = supervisor::usage_line(so_far);
    control->agent_activity(std::vector<std::string>(events.actions().begin(), events.actions().end()),
                            line.empty() ? std::nullopt : std::optional<std::string>(line));
  };
}

driver::CheckEvents check_observer(journal::SessionJournal& journal, supervisor::SessionControl* control) {
  driver::CheckEvents events;
  events.on_check = [&journal, control](const std::string& command, const supervisor::CheckAttempt* attempt,
                                        std::uint32_t fix_up_passes) {
    if (control) control->checking(attempt ? std::nullopt : std::optional<std::string>(command));
    const auto& items = journal.record().items;
    supervisor::CheckRecord record;
    if (!items.empty() && items.back().check && items.back().check->command == command) record = *items.back().check;
    record.command = command;
    record.fix_up_passes = fix_up_passes;
    if (attempt) record.attempts.push_back(*attempt);
    journal.check(record);
  };
  if (control) events.on_fix_up = [control](std::uint32_t pass) { control->fix_up_pass(pass); };
  return events;
}

}  // namespace zun::session
