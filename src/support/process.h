#pragma once
// The one way the back end starts child processes: argument vector, no shell,
// stdin from /dev/null, stdout and stderr captured concurrently.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace zun::process {

enum class Capture { Keep, Discard };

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
};

struct Output {
  std::string out;           // raw bytes
  std::string err;           // raw bytes
  std::optional<int> exit_code;  // set when the child exited normally
  std::optional<int> signal;     // set when a signal ended the child
  bool success() const { return exit_code && *exit_code == 0; }
};

// Runs the command to its end. The error is the operating system's description of
// why the program could not be started (for example "No such file or directory").
Result<Output> run(const Command& command);

// A copy of this process's environment with `name` set to `value` (added if absent).
std::vector<std::string> environment_with(const std::string& name, const std::string& value);

}  // namespace zun::process
