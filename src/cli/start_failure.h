#pragma once
// The detail under a session that failed at its client check: what the window shows
// below "… is too old for the fixed ZUN safety profile…" (the start of the help
// command's standard error), for the text format of run-session.
#include <optional>
#include <string>

#include "commands/commands.h"
#include "supervisor/snapshot.h"

namespace zun::cli {

// For a session that ended "failed" before any issue with the too-old text of its
// client: the client checked again (check_agent) and, when that check fails with the
// same text, its detail as lines to print under the failure, each indented by two
// spaces and made safe for the terminal. Nothing for any other ending.
std::optional<std::string> start_failure_detail(const supervisor::SupervisorSnapshot& final_snapshot,
                                                const std::string& agent, commands::Context& context);

}  // namespace zun::cli
