#include "support/git.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "support/text.h"

namespace zun::git {
namespace {

constexpr std::size_t kErrorLimit = 2000;

// The steps that may talk to a remote, and so to ssh.
bool reaches_remote(const std::vector<std::string>& args) {
  constexpr std::array<std::string_view, 5> kRemote = {"fetch", "push", "pull", "ls-remote", "clone"};
  return !args.empty() && std::find(kRemote.begin(), kRemote.end(), args.front()) != kRemote.end();
}

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// ssh in batch mode, so a passphrase or host-key question fails instead of waiting;
// keys from a running ssh agent still work. Only when the user chose no ssh command
// of their own (GIT_SSH_COMMAND, GIT_SSH or core.sshCommand), which it would replace.
bool wants_batch_ssh(const Call& call) {
  if (!reaches_remote(call.args) || set_in_environment("GIT_SSH_COMMAND") || set_in_environment("GIT_SSH"))
    return false;
  auto configured = run_to_end({.folder = call.folder,
                                .args = {"config", "--get", "core.sshCommand"},
                                .time_limit = call.time_limit,
                                .env = call.env,
                                .ceiling = call.ceiling});
  // Exit 1: not set. Anything else (set, or git could not tell): leave ssh alone.
  return configured && configured->exit_code == 1;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

}  // namespace

Result<process::Output> run_to_end(const Call& call) {
  std::vector<std::pair<std::string, std::string>> env = call.env;
  if (call.ceiling) {
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    env.emplace_back("GIT_CEILING_DIRECTORIES", call.ceiling->string());
  }
  if (wants_batch_ssh(call)) env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");

  process::Command git{.program = "git", .args = call.args};
  if (!env.empty()) git.env = process::environment_with(env);
  git.cwd = call.folder;
  git.deadline = std::chrono::steady_clock::now() + call.time_limit;
  auto output = process::run(git);
  if (!output) {
    std::error_code ec;
    if (!std::filesystem::is_directory(call.folder, ec))
      return fail("Could not run git in " + call.folder.native() + ": the folder no longer exists.");
    return fail("Could not start git: " + output.error());
  }
  return output;
}

Result<process::Output> run(const Call& call) {
  ZUN_TRY_LET(output, run_to_end(call));
  if (output.ending == process::Ending::TimedOut)
    return fail("git " + joined(call.args) + " was still running after " + text::time_limit_text(call.time_limit) +
                ", so zun.velto ended it.");
  if (!output.success())
    return fail("git " + joined(call.args) + " failed: " +
                text::truncate(text::from_utf8_lossy(output.err), kErrorLimit));
  return output;
}

Result<std::string> output(const Call& call) {
  ZUN_TRY_LET(done, run(call));
  return std::move(done.out);
}

}  // namespace zun::git
