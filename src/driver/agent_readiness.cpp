/*
 * Tells whether an agent could run here by finding its program and then running the preflight on
 * it. The steps go in that order and the first failure ends them, so the program's path is kept
 * even when the preflight then fails. What a failing help command wrote to standard error is cut
 * to a short detail text.
 */
#include "driver/agent_readiness.h"

#include "support/text.h"

namespace zun::driver {
namespace {

constexpr std::size_t kDetailLines = 5;
constexpr std::size_t kDetailLimit = 800;

}  // namespace

std::optional<std::string> first_lines(std::string_view standard_error) {
  const std::string text = text::from_utf8_lossy(standard_error);
  // Leading white space goes before lines are counted, so blank lines at the top use up none of
  // the five.
  std::string_view rest = text::trim_start(text);
  std::string kept;
  for (std::size_t n = 0; n < kDetailLines && !rest.empty(); ++n) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!kept.empty()) kept += '\n';
    kept += line;
    // Without a newline `end` is npos and `end + 1` would wrap to 0, giving the same text again,
    // so the last line is handled apart.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string trimmed(text::trim(kept));
  if (trimmed.empty()) return std::nullopt;
  return text::truncate(trimmed, kDetailLimit);
}

AgentReadiness check_agent_with(const std::string& agent, const PreflightEnvironment& env) {
  AgentReadiness readiness;
  auto command = locate_agent(agent, env);
  if (!command) {
    readiness.message = command.error();
    return readiness;
  }
  readiness.program = command->program;
  HelpFailure help;
  if (auto checked = preflight_agent(agent_profile(agent), *command, env.environment, &help, env.time_limit,
                                     env.cancel);
      !checked) {
    readiness.message = checked.error();
    readiness.runnable = help.runnable;
    readiness.detail = first_lines(help.standard_error);
    return readiness;
  }
  readiness.ready = true;
  return readiness;
}

AgentReadiness check_agent(const std::string& agent) { return check_agent_with(agent, PreflightEnvironment::current()); }

}  // namespace zun::driver
