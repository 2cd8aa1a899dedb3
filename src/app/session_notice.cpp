// The desktop notification at a session's end.
#include "app/shell_core.h"

namespace zun::app {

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

std::optional<SessionNotice> session_end_notice(std::string_view previous, const supervisor::SupervisorSnapshot& now) {
  if (previous != "running" || (now.phase != "done" && now.phase != "stopped" && now.phase != "failed"))
    return std::nullopt;
  std::vector<std::string> parts;
  if (now.completed_count > 0 || (now.failed_count == 0 && now.needs_input_count == 0))
    parts.push_back(std::to_string(now.completed_count) + " done");
  if (now.failed_count > 0) parts.push_back(std::to_string(now.failed_count) + " failed");
  if (now.needs_input_count > 0)
    parts.push_back(std::to_string(now.needs_input_count) + (now.needs_input_count == 1 ? " needs" : " need") +
                    " input");
  std::string counts;
  for (const auto& part : parts) counts += (counts.empty() ? "" : ", ") + part;
  SessionNotice notice{"ZUN session " + now.phase, counts};
  if (now.phase == "failed" && now.message && !now.message->empty()) notice.body = *now.message + "\n" + counts;
  return notice;
}

}  // namespace zun::app
