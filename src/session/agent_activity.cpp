// From an agent's event stream to the live progress and the journal.
#include "session/agent_activity.h"

#include <string>
#include <vector>

namespace zun::session {

journal::RunUsage run_usage(const driver::AgentUsage& usage) {
  journal::RunUsage out;
  out.turns = usage.turns;
  out.input_tokens = usage.input_tokens;
  out.cached_input_tokens = usage.cached_input_tokens;
  out.output_tokens = usage.output_tokens;
  out.cost_usd = usage.cost_usd;
  return out;
}

std::function<void(const driver::AgentEventReader&, bool)> agent_activity_observer(
    journal::SessionJournal& journal, supervisor::SessionControl* control) {
  return [&journal, control](const driver::AgentEventReader& events, bool ended) {
    const journal::RunUsage usage = run_usage(events.usage());
    // Earlier runs on the same issue (fix-up passes) count towards "so far".
    journal::RunUsage so_far = usage;
    const auto& items = journal.record().items;
    if (!items.empty() && items.back().usage) so_far += *items.back().usage;
    if (ended) journal.agent_usage(usage);
    if (!control) return;
    // Every change is published: the reader tells only changes, and the last one may be
    // all an agent says for minutes.
    const std::string line = journal::usage_line(so_far);
    control->agent_activity(std::vector<std::string>(events.actions().begin(), events.actions().end()),
                            line.empty() ? std::nullopt : std::optional<std::string>(line));
  };
}

namespace {

journal::CheckAttempt journal_attempt(const driver::CheckAttempt& attempt) {
  journal::CheckAttempt out;
  switch (attempt.result) {
    case driver::CheckResult::Passed: out.result = "passed"; break;
    case driver::CheckResult::Failed: out.result = "failed"; break;
    case driver::CheckResult::TimedOut: out.result = "timed_out"; break;
    case driver::CheckResult::NotStarted: out.result = "not_started"; break;
    case driver::CheckResult::Stopped: out.result = "stopped"; break;
  }
  out.exit_code = attempt.exit_code;
  out.signal = attempt.signal;
  out.duration_ms = static_cast<std::uint64_t>(attempt.duration.count());
  return out;
}

}  // namespace

driver::CheckEvents check_observer(journal::SessionJournal& journal, supervisor::SessionControl* control) {
  driver::CheckEvents events;
  events.on_check = [&journal, control](const std::string& command, const driver::CheckAttempt* attempt,
                                        std::uint32_t fix_up_passes) {
    if (control) control->checking(attempt ? std::nullopt : std::optional<std::string>(command));
    const auto& items = journal.record().items;
    journal::CheckRecord record;
    if (!items.empty() && items.back().check && items.back().check->command == command) record = *items.back().check;
    record.command = command;
    record.fix_up_passes = fix_up_passes;
    if (attempt) record.attempts.push_back(journal_attempt(*attempt));
    journal.check(record);
  };
  return events;
}

}  // namespace zun::session
