// The desktop notification at a session's end, and the tray icon's tooltip during one.
#include "app/shell_core.h"

namespace zun::app {

// Works byte by byte, which leaves UTF-8 intact because the three replaced characters are ASCII. A
// single pass keeps the "&" of an added entity from being escaped again: "a<b & c" becomes "a&lt;b
// &amp; c".
std::string notification_markup_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// "3 done, 1 failed, 1 needs input": the counts that are not zero ("0 done" when all are).
std::string count_text(const supervisor::SupervisorSnapshot& now) {
  std::vector<std::string> parts;
  // A zero is shown only when there is nothing else to say: 0 completed and 2 failed gives "2
  // failed", without "0 done".
  if (now.completed_count > 0 || (now.failed_count == 0 && now.needs_input_count == 0))
    parts.push_back(std::to_string(now.completed_count) + " done");
  if (now.failed_count > 0) parts.push_back(std::to_string(now.failed_count) + " failed");
  if (now.needs_input_count > 0)
    parts.push_back(std::to_string(now.needs_input_count) + (now.needs_input_count == 1 ? " needs" : " need") +
                    " input");
  std::string counts;
  for (const auto& part : parts) counts += (counts.empty() ? "" : ", ") + part;
  return counts;
}

}  // namespace

// Only the step from running to an end phase gives a notice. A further version with phase "done"
// arrives with previous already "done" and gives nothing, so one end is told once.
std::optional<SessionNotice> session_end_notice(std::string_view previous, const supervisor::SupervisorSnapshot& now) {
  if (previous != "running" || (now.phase != "done" && now.phase != "stopped" && now.phase != "failed"))
    return std::nullopt;
  const std::string counts = count_text(now);
  SessionNotice notice{"ZUN session " + now.phase, counts};
  // The message goes on a line above the counts, and only for a failure; a done or stopped session
  // shows the counts alone.
  if (now.phase == "failed" && now.message && !now.message->empty()) notice.body = *now.message + "\n" + counts;
  return notice;
}

std::string tray_tooltip(const supervisor::SupervisorSnapshot& now, bool stop_requested) {
  std::string text = std::string(kProductName) + ": ZUN session " + now.phase;
  if (stop_requested) text += ", stopping after this issue";
  // The title is looked up by issue id; with no current issue, or one not among the items, the
  // line is left out.
  for (const auto& item : now.items)
    if (now.current_issue && item.issue_id == *now.current_issue) text += "\nWorking on " + item.title;
  return text + "\n" + count_text(now);
}

}  // namespace zun::app
