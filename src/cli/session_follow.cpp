/*
 * Supplies the wording for following a session: the stop request for a number of signals, the
 * notices that go with it, and one line of text per state. text_line joins the snapshot and the
 * progress JSON with double spaces and passes the finished line through terminal_text once. The
 * functions keep no state, so the caller does the counting of signals.
 */
#include "cli/session_follow.h"

#include "cli/terminal_text.h"
#include "supervisor/session_control.h"

namespace zun::cli {
namespace {

std::string text_or(const nlohmann::ordered_json& value, const char* fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace

// The first signal gives "after-issue", the second and later ones "now". stop_line_for splits at
// the same number, so change both together or the notice will not match the request.
const char* stop_request_for(int signals) { return signals <= 1 ? "after-issue" : "now"; }

const char* stop_line_for(int signals) {
  return signals <= 1 ? "zun-velto-cli: stopping after the current issue; interrupt again to stop now."
                      : "zun-velto-cli: stopping now; the running agent is ended and its worktree kept.";
}

const char* remote_stop_line(bool now) {
  return now ? "zun-velto-cli: zun-velto-cli stop --now: stopping now; the running agent is ended and its worktree "
               "kept."
             : "zun-velto-cli: zun-velto-cli stop: stopping after the current issue.";
}

std::string text_line(std::chrono::system_clock::time_point at, const supervisor::SupervisorSnapshot& snapshot,
                      const nlohmann::ordered_json& progress) {
  std::string line = supervisor::utc_timestamp(at) + "  " + snapshot.phase;
  line += "  " + text_or(progress.value("step", nlohmann::ordered_json()), "-");
  std::string issue = "-";
  if (snapshot.current_issue) {
    issue = *snapshot.current_issue;
    // Searches from the end because an issue can be claimed more than once, and the latest entry
    // is the current one. If none matches, the id stands without a title.
    for (auto it = snapshot.items.rbegin(); it != snapshot.items.rend(); ++it) {
      if (it->issue_id != issue) continue;
      issue += " \"" + it->title + "\"";
      break;
    }
  }
  line += "  " + issue;
  line += "  done " + std::to_string(snapshot.completed_count) + ", failed " + std::to_string(snapshot.failed_count) +
          ", needs input " + std::to_string(snapshot.needs_input_count);
  if (snapshot.message) line += "  " + *snapshot.message;
  // While the session's requests wait for the service, the wait and its cause.
  if (const auto outage = progress.find("outage"); outage != progress.end() && outage->is_object()) {
    line += "  " + text_or(outage->value("message", nlohmann::ordered_json()), "");
    if (const std::string error = text_or(outage->value("lastError", nlohmann::ordered_json()), ""); !error.empty())
      line += " (" + error + ")";
  }
  // Titles and messages come from the service, git and agents.
  return terminal_text(line);
}

}  // namespace zun::cli
