/*
 * Decides whether a failed session gets extra lines and builds them. The snapshot's own fields are
 * tested first, so the agent is checked again only when the message equals the too-old text for
 * its label.
 */
#include "cli/start_failure.h"

#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"
#include "driver/preflight.h"

namespace zun::cli {

std::optional<std::string> start_failure_detail(const supervisor::SupervisorSnapshot& final_snapshot,
                                                const std::string& agent, commands::Context& context) {
  if (final_snapshot.phase != "failed" || !final_snapshot.items.empty() || !final_snapshot.message) return std::nullopt;
  const std::string too_old = driver::too_old_text(driver::agent_profile(agent).label);
  if (*final_snapshot.message != too_old) return std::nullopt;
  auto answer = commands::dispatch("check_agent", nlohmann::json{{"agent", agent}}, context);
  const auto* checked = std::get_if<commands::Succeeded>(&answer);
  if (!checked) return std::nullopt;
  const auto& readiness = checked->value;
  // A missing ready counts as ready and a missing message as null, which equals no text, so an
  // incomplete answer gives nothing.
  if (readiness.value("ready", true) || readiness.value("message", nlohmann::ordered_json()) != too_old ||
      !readiness.contains("detail") || !readiness["detail"].is_string())
    return std::nullopt;
  const std::string detail = terminal_text(readiness["detail"].get<std::string>(), /*keep_line_feeds=*/true);
  std::string lines;
  std::size_t start = 0;
  // The <= lets an empty last piece through: a detail of "a" and a line feed gives the indented a,
  // then a line of two spaces.
  while (start <= detail.size()) {
    auto end = detail.find('\n', start);
    if (end == std::string::npos) end = detail.size();
    lines += "  " + detail.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return lines;
}

}  // namespace zun::cli
