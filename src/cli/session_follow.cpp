#include "cli/session_follow.h"

#include <signal.h>

#include <atomic>

#include "supervisor/session_control.h"

namespace zun::cli {
namespace {

std::atomic<int> g_stop_signals{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_stop_signals.fetch_add(1); }

std::string text_or(const nlohmann::ordered_json& value, const char* fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

}  // namespace

void count_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stop_signals() { return g_stop_signals.load(); }

const char* stop_request_for(int signals) { return signals <= 1 ? "after-issue" : "now"; }

const char* stop_line_for(int signals) {
  return signals <= 1 ? "zun-velto-cli: stopping after the current issue; interrupt again to stop now."
                      : "zun-velto-cli: stopping now; the running agent is ended and its worktree kept.";
}

std::string text_line(std::chrono::system_clock::time_point at, const supervisor::SupervisorSnapshot& snapshot,
                      const nlohmann::ordered_json& progress) {
  std::string line = supervisor::utc_timestamp(at) + "  " + snapshot.phase;
  line += "  " + text_or(progress.value("step", nlohmann::ordered_json()), "-");
  std::string issue = "-";
  if (snapshot.current_issue) {
    issue = *snapshot.current_issue;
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
  return line;
}

}  // namespace zun::cli
