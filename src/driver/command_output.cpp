// The one routine through which the driver runs git.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "driver/local_work.h"
#include "supervisor/run_figures.h"
#include "support/text.h"

namespace zun::driver {

namespace {
constexpr std::size_t kGitErrorLimit = 2000;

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
std::optional<std::vector<std::string>> batch_ssh_environment(const std::filesystem::path& folder,
                                                              std::chrono::seconds time_limit) {
  if (set_in_environment("GIT_SSH_COMMAND") || set_in_environment("GIT_SSH")) return std::nullopt;
  process::Command config;
  config.program = "git";
  config.args = {"config", "--get", "core.sshCommand"};
  config.cwd = folder;
  config.deadline = std::chrono::steady_clock::now() + time_limit;
  auto configured = process::run(config);
  // Exit 1: not set. Anything else (set, or git could not tell): leave ssh alone.
  if (!configured || configured->exit_code != 1) return std::nullopt;
  return process::environment_with("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

Result<process::Output> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                std::chrono::seconds time_limit, std::optional<std::vector<std::string>> env) {
  process::Command git;
  git.program = "git";
  git.args = args;
  git.cwd = folder;
  git.env = std::move(env);
  if (!git.env && reaches_remote(args)) git.env = batch_ssh_environment(folder, time_limit);
  git.deadline = std::chrono::steady_clock::now() + time_limit;
  auto output = process::run(git);
  if (!output) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      return fail("Could not run git in " + folder.native() + ": the folder no longer exists.");
    return fail("Could not start git: " + output.error());
  }
  if (output->ending == process::Ending::TimedOut)
    return fail("git " + joined(args) + " was still running after " + supervisor::time_limit_text(time_limit) +
                ", so zun.velto ended it.");
  if (!output->success())
    return fail("git " + joined(args) + " failed: " +
                text::truncate(text::from_utf8_lossy(output->err), kGitErrorLimit));
  return std::move(*output);
}

}  // namespace

Result<process::Output> command_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                       std::chrono::seconds time_limit) {
  return run_git(folder, args, time_limit, std::nullopt);
}

Result<process::Output> command_output_with(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                            const std::string& name, const std::string& value) {
  return run_git(folder, args, kGitTimeLimit, process::environment_with(name, value));
}

}  // namespace zun::driver
