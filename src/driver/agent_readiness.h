#pragma once
// Whether an agent could run a session on this machine right now: the preflight's
// checks (git, lookup, help, sign-in) without a session.
#include <filesystem>
#include <optional>
#include <string>

#include "driver/preflight.h"

namespace zun::driver {

struct AgentReadiness {
  bool ready = false;
  std::optional<std::string> message;                // the preflight's error text; nullopt when ready
  std::optional<std::filesystem::path> program;      // the program found, when it was found
  std::optional<std::string> detail;                 // first lines of a failing help command's stderr
  bool runnable = true;                              // false when the agent could not be run at all
};

AgentReadiness check_agent_with(const std::string& agent, const PreflightEnvironment& env);
AgentReadiness check_agent(const std::string& agent);

// The first lines of a program's standard error, as text for people; nullopt when
// there is nothing to show.
std::optional<std::string> first_lines(std::string_view standard_error);

}  // namespace zun::driver
