#pragma once
// The one way the back end runs git: through process::run (so never asking on a
// terminal), in a given folder, always with a time limit, and with failures told as
// texts people can read.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/result.h"

namespace zun::git {

// How long one git step may run before it is ended and fails.
inline constexpr std::chrono::seconds kTimeLimit = std::chrono::minutes(10);

struct Call {
  std::filesystem::path folder;  // where git runs
  std::vector<std::string> args;
  std::chrono::seconds time_limit = kTimeLimit;
  // Entries set in git's environment on top of ours, as (name, value).
  std::vector<std::pair<std::string, std::string>> env = {};
  // Set: git looks for no repository above this folder and takes no optional locks, so
  // a read never disturbs a session working in the same checkout.
  std::optional<std::filesystem::path> ceiling = std::nullopt;
};

// Runs git to its end; fails only when git could not run at all: "Could not run git in
// <folder>: the folder no longer exists." or "Could not start git: <why>". Steps that
// reach a remote run ssh in batch mode (never asking) unless the user set an ssh
// command of their own (GIT_SSH_COMMAND, GIT_SSH or core.sshCommand).
Result<process::Output> run_to_end(const Call& call);

// The same, failing too when git did not succeed: "git <args> was still running after
// 10 minutes, so zun.velto ended it." at the time limit, else "git <args> failed:
// <standard error as git wrote it, cut to 2000 characters>".
Result<process::Output> run(const Call& call);

// Standard output of a successful `run`.
Result<std::string> output(const Call& call);

}  // namespace zun::git
