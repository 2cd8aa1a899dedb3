#pragma once
// The one way the back end starts child processes: argument vector, no shell,
// stdin from /dev/null, stdout and stderr captured concurrently.
//
// Every child starts in a session of its own, so it has no controlling terminal and
// can never be stopped waiting for one (a prompt fails instead); it leads that
// session's process group, whose id is its pid. The run ends when the child itself
// ends: output still arriving through pipes that its own children hold open is read
// for `drain_grace` more, then whatever is left of the group is ended (SIGTERM, and
// SIGKILL after `kill_grace`), so nothing it started outlives it. The run sleeps
// until something happens (output, the child's end, a stop request, a deadline); it
// wakes on no timer of its own. When this process
// is a child subreaper (platform::become_child_subreaper), descendants that left the
// group and were re-parented here are ended with it and reaped (EscapedProcesses).
//
// Every child's environment (ours, or `env`) gets these entries, replacing any it had:
//   GIT_TERMINAL_PROMPT=0      git fails where it would ask on a terminal
//   SSH_ASKPASS_REQUIRE=never  ssh never falls back to an askpass program
//   ZUN_VELTO_RUN=<token>      a random token of this run, how its escaped
//                              descendants are recognised
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/stop_signal.h"

namespace zun::process {

// Keep: read and kept in Output. Observe: read and handed to `on_output` only, never
// kept. Discard: the child writes to /dev/null.
enum class Capture { Keep, Observe, Discard };
enum class Stream { Out, Err };

// Why the run ended.
enum class Ending {
  Exited,     // the child ended by itself
  Cancelled,  // `cancel` was requested while it ran
  TimedOut,   // `deadline` passed while it ran
};

struct Command {
  // A program name without "/" is looked up on this process's own PATH (not on the
  // child's environment); a name with "/" is used as it is.
  std::string program;
  std::vector<std::string> args;
  // Complete child environment as "NAME=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Working folder of the child; nullopt inherits ours.
  std::optional<std::filesystem::path> cwd = std::nullopt;
  Capture stdout_capture = Capture::Keep;
  // Called on the calling thread with every chunk as it arrives, in arrival order
  // (standard output unless it is discarded). Kept chunks are in Output too.
  std::function<void(Stream, std::string_view)> on_output = nullptr;
  // Requested from any thread to end the child's process group (SIGTERM, SIGKILL
  // after `kill_grace`); wakes the run at once.
  const StopSignal* cancel = nullptr;
  // When reached, the child's process group is ended the same way.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
  std::chrono::milliseconds kill_grace = std::chrono::seconds(3);
  // Called on the calling thread once the child has started, with its pid (the id of
  // its process group too), before any of its output is read.
  std::function<void(long pid)> on_spawn = nullptr;
  std::chrono::milliseconds drain_grace = std::chrono::milliseconds(500);
};

// How much of standard error Output keeps; `on_output` still receives all of it.
inline constexpr std::size_t kKeptErrorBytes = 64 * 1024;

struct Output {
  std::string out;           // raw bytes
  std::string err;           // raw bytes, the first kKeptErrorBytes of them
  std::optional<int> exit_code;  // set when the child exited normally
  std::optional<int> signal;     // set when a signal ended the child
  Ending ending = Ending::Exited;
  bool success() const { return exit_code && *exit_code == 0; }
};

// Runs the command to its end. The error is the operating system's description of
// why the program could not be started (for example "No such file or directory").
Result<Output> run(const Command& command);

// The environment a child of `run` receives: `base` with the entries above set.
std::vector<std::string> child_environment(std::vector<std::string> base, const std::string& run_token);

// A copy of this process's environment with `name` set to `value` (added if absent).
std::vector<std::string> environment_with(const std::string& name, const std::string& value);
// The same with every (name, value) of `entries` set, a later one winning.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace zun::process
