#pragma once
// Following a session from the command line: the stop requests signals stand for,
// and the human-readable form of each change.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "supervisor/snapshot.h"

namespace zun::cli {

// The stop request the n-th signal stands for ("after-issue", then "now") and the
// line that says so.
const char* stop_request_for(int signals);
const char* stop_line_for(int signals);
// The line for a stop request of `zun-velto-cli stop` (SIGUSR1), or `stop --now` (SIGUSR2).
const char* remote_stop_line(bool now);

// One line: time, phase, step, current issue, counts and message.
// `progress` is the inspect_zun_progress answer.
std::string text_line(std::chrono::system_clock::time_point at, const supervisor::SupervisorSnapshot& snapshot,
                      const nlohmann::ordered_json& progress);

}  // namespace zun::cli
