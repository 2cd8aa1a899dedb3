#pragma once
// Agent discovery: the agent profiles, the extended search path (with nvm's Node.js
// versions in version order), program lookup, PATH pinning and the help and sign-in
// checks. Every piece takes the environment values it needs as arguments, so it can
// be exercised without touching this process's environment; `preflight` (local_work.h)
// feeds them from the real environment.
#include <compare>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "supervisor/session_driver.h"
#include "support/process.h"
#include "support/result.h"

namespace zun::driver {

struct AgentProfile {
  std::string_view program_name;                // "claude" / "codex"
  std::string_view label;                       // "Claude Code" / "Codex"
  std::vector<std::string> help_args;           // the help command
  std::vector<std::string_view> required_texts; // options the help output must list
  std::vector<std::string> sign_in_args;        // the sign-in check
};

// "claude" selects Claude Code; any other text selects Codex.
const AgentProfile& agent_profile(std::string_view agent);

// ---- Paths ---------------------------------------------------------------

// Component-wise equality: "/a/b/" equals "/a/b", "/a//b" and "/a/./b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends `path` unless an equal path (same_path) is already in the list.
void push_unique(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);

// A PATH-style value split at ":", entries kept as they are (empty ones included).
std::vector<std::filesystem::path> split_path_list(std::string_view value);
// The entries joined with ":"; nullopt when an entry itself contains ":".
std::optional<std::string> join_path_list(const std::vector<std::filesystem::path>& entries);

// ---- nvm versions ------------------------------------------------------

struct PrereleaseIdentifier {
  // A number orders before any text; numbers by value, texts byte by byte.
  std::variant<std::uint64_t, std::string> value;
  auto operator<=>(const PrereleaseIdentifier&) const = default;
  bool operator==(const PrereleaseIdentifier&) const = default;
};

// Sort key of one folder under ~/.nvm/versions/node. Compared field by field.
struct NvmVersionKey {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool release = false;  // no pre-release part: greater than any pre-release
  std::vector<PrereleaseIdentifier> prerelease;
  std::string name;  // the folder's full name, "v" included
  // Spelled out: the result type lets the comparison fall back on `<` for members
  // whose standard library type has no `<=>` (std::vector in libc++ 16).
  std::strong_ordering operator<=>(const NvmVersionKey&) const = default;
  bool operator==(const NvmVersionKey&) const = default;
};

NvmVersionKey nvm_version_key(const std::filesystem::path& folder);

// The "bin" folders of the nvm Node.js versions below `nvm_node_root`, greatest
// version first. A missing or unreadable folder gives an empty list.
std::vector<std::filesystem::path> nvm_bin_folders(const std::filesystem::path& nvm_node_root);

// ---- Search path and lookup ---------------------------------------------

// The inherited PATH followed by the usual install folders of command-line tools.
// `path_var` and `home` are the values of PATH and HOME (nullopt when unset).
std::string agent_search_path(const std::optional<std::string>& path_var, const std::optional<std::string>& home);

// The first `<entry>/<name>` of the search path that is a regular file (links
// followed) with any execute bit. A relative find is made absolute against
// `current_folder` when one is given.
std::optional<std::filesystem::path> find_program(std::string_view search_path, std::string_view name,
                                                  const std::optional<std::filesystem::path>& current_folder);

// `program_folder` first, then every search-path entry not equal to it. The search
// path unchanged when the result cannot be joined.
std::string pin_program_directory(const std::filesystem::path& program_folder, std::string_view search_path);

// ---- Agent processes ----------------------------------------------------

// `environment` ("NAME=value" entries) with PATH replaced by (or set to) `path`.
std::vector<std::string> with_path(std::vector<std::string> environment, const std::string& path);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// A process command for the agent program: environment = `environment` with PATH
// replaced by the AgentCommand's path. No arguments or working folder are set.
process::Command agent_process(const supervisor::AgentCommand& command, const std::vector<std::string>& environment);

// How long each program the preflight runs (git's version, the agent's help and its
// sign-in check) may take before it is ended and the check fails.
inline constexpr std::chrono::seconds kPreflightTimeLimit{20};

// "<label> did not answer `<shown>` within 20 seconds."
std::string no_answer_text(std::string_view label, std::string_view shown, std::chrono::seconds limit);

// "<label> is too old for the fixed ZUN safety profile. …": the help command ran and
// failed, or does not list every option of the profile.
std::string too_old_text(std::string_view label);

// "<label> could not be run: <reason>": the help command did not run at all.
std::string could_not_run_text(std::string_view label, std::string_view reason);

// Why a finished help run shows that the program could not run at all, as one line:
// exit status 126 or 127, an end by a signal, or an "env: 'node': No such file or
// directory" line from a script whose interpreter is missing. The first line of its
// standard error when there is one, else the exit status or the signal. nullopt when
// the program ran (whatever it answered) or was ended from here (time limit, cancel).
std::optional<std::string> unrunnable_reason(const process::Output& output);

// What a failed help check leaves for the caller.
struct HelpFailure {
  std::string standard_error;  // the help command's standard error when it exited non-zero
  bool runnable = true;        // false when the program could not be run at all
};

// The help check (the safety-profile options must be listed) and the sign-in check,
// each program ended after `time_limit`. When the help check fails and `help_failure`
// is given, it receives what is known about the help run.
Status preflight_agent(const AgentProfile& profile, const supervisor::AgentCommand& command,
                       const std::vector<std::string>& environment, HelpFailure* help_failure = nullptr,
                       std::chrono::seconds time_limit = kPreflightTimeLimit,
                       const process::StopSignal* cancel = nullptr);

// What preflight reads from the environment.
struct PreflightEnvironment {
  std::optional<std::string> path;        // PATH, nullopt when unset
  std::optional<std::string> home;        // HOME, nullopt when unset
  std::vector<std::string> environment;   // base environment of agent processes
  std::optional<std::filesystem::path> current_folder;
  std::chrono::seconds time_limit = kPreflightTimeLimit;  // per program run
  const process::StopSignal* cancel = nullptr;            // ends the program running when requested

  static PreflightEnvironment current();
};

// The git check and the program lookup of the preflight: the AgentCommand whose help
// and sign-in are still to be checked.
Result<supervisor::AgentCommand> locate_agent(const std::string& agent, const PreflightEnvironment& env);

// The whole preflight with explicit environment values; `preflight` calls this with
// PreflightEnvironment::current().
Result<supervisor::AgentCommand> preflight_with(const std::string& agent, const PreflightEnvironment& env);

}  // namespace zun::driver
