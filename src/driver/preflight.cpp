// Agent discovery and preflight: is git usable, where is the agent, does it offer the
// options of the fixed safety profile, and is it signed in.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "driver/preflight.h"
#include "driver/local_work.h"
#include "support/platform.h"
#include "support/text.h"

// Settles which program file an agent run starts and with which PATH, then runs that program to
// see whether it can do the job. preflight snapshots the process environment for preflight_with,
// which calls locate_agent and then preflight_agent and returns the AgentCommand only when both
// succeed. Locating runs git first, then searches a PATH widened with per-user install folders;
// checking runs the help command before the sign-in command. Every program run gets its own
// deadline and the caller's cancel signal, and a failure comes back as a finished sentence for the
// user.
extern char** environ;

namespace zun::driver {

using supervisor::AgentCommand;
namespace fs = std::filesystem;

namespace {

// Components of a path the way equality sees them: repeated and trailing separators
// and inner "." components do not count.
std::vector<std::string_view> path_components(const std::string& text, bool& rooted) {
  // Reported apart from the parts, because the empty piece before a leading "/" is dropped below
  // and "/a" and "a" would otherwise look alike. The parts are views into `text`, which must
  // outlive them.
  rooted = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) {
      first = false;
      continue;
    }
    // A leading "." of a relative path is kept; any other "." is dropped.
    if (piece == "." && !(first && !rooted)) {
      // Reached for the "." in "a/./b" or "/./a", but not in "./a", which therefore stays
      // different from "a".
      first = false;
      continue;
    }
    parts.push_back(piece);
    first = false;
  }
  return parts;
}

// Reads a whole piece as an unsigned 64-bit decimal number, one leading "+" allowed.
std::optional<std::uint64_t> read_u64(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* begin = piece.data();
  const auto* end = piece.data() + piece.size();
  for (const char* p = begin; p != end; ++p)
    if (*p < '0' || *p > '9') return std::nullopt;
  // A value beyond 64 bits fails here too, so such a piece counts as 0 in a version field and as
  // text in a pre-release part.
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    // Yields one piece more than there are separators: "a::b" gives "a", "" and "b", and an empty
    // text gives one empty piece. The pieces are views into the caller's text.
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool has_execute_bit(fs::perms perms) {
  // One of the three bits is enough, whoever this process runs as. A file that passes may still
  // fail to start, which the callers handle when they run it.
  return (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

// The command as the user would type it: program name and arguments.
std::string shown_command(std::string_view program, const std::vector<std::string>& args) {
  std::string shown(program);
  for (const auto& arg : args) shown += " " + arg;
  return shown;
}

// The longest reason a "could not be run" text quotes.
constexpr std::size_t kReasonLimit = 300;

// `line` cut to kReasonLimit characters, "…" marking a cut.
std::string cut_line(const std::string& line) {
  if (text::char_count(line) <= kReasonLimit) return line;
  std::string cut = text::truncate(line, kReasonLimit);
  // Takes the suffix left by truncate off again so that the single "…" stands in its place.
  cut.resize(cut.size() - text::kTruncationSuffix.size());
  return cut + "\u2026";
}

std::string git_missing_text() { return "Git is not available on " + std::string(platform::kThisMachine) + "."; }

bool timed_out(const process::Output& output) { return output.ending == process::Ending::TimedOut; }

std::optional<std::string> env_value(const char* name) {
  // A variable that is set but empty gives an empty string, not nullopt. locate_agent treats the
  // two differently for PATH.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string no_answer_text(std::string_view label, std::string_view shown, std::chrono::seconds limit) {
  return std::string(label) + " did not answer `" + std::string(shown) + "` within " + text::seconds_text(limit) + ".";
}

const AgentProfile& agent_profile(std::string_view agent) {
  // Both profiles are built once and live as long as the process, so callers may keep the
  // reference; the string views inside point at literals.
  static const AgentProfile claude{
      "claude",
      "Claude Code",
      {"--help"},
      {"--permission-mode", "--safe-mode", "--no-session-persistence"},
      {"auth", "status"},
  };
  static const AgentProfile codex{
      "codex",
      "Codex",
      {"exec", "--help"},
      {"--approve-for-me", "--output-last-message"},
      {"login", "status"},
  };
  return agent == "claude" ? claude : codex;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // These copies hold the text that the component views point into. The comparison is purely
  // textual: links are not followed and ".." is not folded, so "/a/b/.." differs from "/a".
  const std::string at = a.native();
  const std::string bt = b.native();
  bool a_rooted = false;
  bool b_rooted = false;
  const auto ac = path_components(at, a_rooted);
  const auto bc = path_components(bt, b_rooted);
  return a_rooted == b_rooted && ac == bc;
}

void push_unique(std::vector<fs::path>& paths, const fs::path& path) {
  // The entry already listed keeps its place, so adding a folder that the inherited PATH names
  // does not change its precedence.
  for (const auto& existing : paths)
    if (same_path(existing, path)) return;
  paths.push_back(path);
}

std::vector<fs::path> split_path_list(std::string_view value) {
  std::vector<fs::path> entries;
  for (auto piece : split(value, ':')) entries.emplace_back(std::string(piece));
  return entries;
}

std::optional<std::string> join_path_list(const std::vector<fs::path>& entries) {
  std::string joined;
  bool first = true;
  for (const auto& entry : entries) {
    // An entry such as "/x:y" would be read back as two folders, so the whole join is refused
    // rather than giving a list with another meaning.
    if (entry.native().find(':') != std::string::npos) return std::nullopt;
    // A flag is needed instead of a test for an empty `joined`: the entries "" and "/a" must give
    // ":/a", keeping the empty first entry.
    if (!first) joined += ':';
    joined += entry.native();
    first = false;
  }
  return joined;
}

// Takes the last path component apart: "v21.0.0-rc.1" becomes 21, 0, 0, not a release, with the
// identifiers "rc" and 1. It sorts below "v21.0.0" because `release` is compared before the
// identifiers.
NvmVersionKey nvm_version_key(const fs::path& folder) {
  NvmVersionKey key;
  bool rooted = false;
  const std::string full = folder.native();
  const auto components = path_components(full, rooted);
  std::string name = components.empty() ? std::string() : std::string(components.back());
  // An unusable name leaves an empty one, whose key is 0.0.0 marked as a release.
  if (name == "." || name == ".." || !text::is_valid_utf8(name)) name.clear();
  key.name = name;

  std::string_view rest(name);
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);

  std::string_view core = rest;
  std::optional<std::string_view> pre;
  // Only the first dash separates, so in "v1.0.0-rc-1" the pre-release part is the single text
  // "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    pre = rest.substr(dash + 1);
  }
  key.release = !pre.has_value();

  const auto pieces = split(core, '.');
  std::uint64_t* fields[] = {&key.major, &key.minor, &key.patch};
  // Missing or unreadable fields count as 0 and pieces after the third are ignored. "v18" and
  // "v18.0.0" thus share their numbers, and the name, compared last, still tells them apart.
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) *fields[i] = read_u64(pieces[i]).value_or(0);

  if (pre) {
    for (auto piece : split(*pre, '.')) {
      if (piece.empty()) continue;
      PrereleaseIdentifier& id = key.prerelease.emplace_back();
      // Numbers are kept as numbers so that rc.9 sorts below rc.10; as texts, "10" would come
      // before "9".
      if (auto number = read_u64(piece))
        id.value.emplace<0>(*number);
      else
        id.value.emplace<1>(piece);
    }
  }
  return key;
}

std::vector<fs::path> nvm_bin_folders(const fs::path& nvm_node_root) {
  std::vector<fs::path> versions;
  std::error_code ec;
  fs::directory_iterator it(nvm_node_root, ec);
  if (ec) return {};
  // An entry that cannot be examined is skipped, never the rest of the listing. (A
  // failed read of the folder itself ends the iteration: `it` becomes the end.)
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code dir_ec;
    // Links are followed, so a link to a version folder counts as one.
    if (!fs::is_directory(entry, dir_ec) || dir_ec) continue;
    const std::string name = entry.filename().native();
    if (!text::is_valid_utf8(name) || !name.starts_with('v')) continue;
    versions.push_back(entry);
  }
  // Greatest first, since find_program takes the first match. The key ends with the folder name,
  // so two different folders do not tie and the result does not depend on the listing order.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const fs::path& a, const fs::path& b) { return nvm_version_key(a) > nvm_version_key(b); });
  std::vector<fs::path> bins;
  bins.reserve(versions.size());
  // Whether "bin" exists is not checked here; find_program passes over entries that hold no match.
  for (const auto& version : versions) bins.push_back(version / "bin");
  return bins;
}

std::string agent_search_path(const std::optional<std::string>& path_var, const std::optional<std::string>& home) {
  // The inherited entries come first, so a program found through the user's own PATH wins and the
  // added folders only fill gaps.
  const std::string inherited = path_var.value_or("");
  std::vector<fs::path> entries = split_path_list(inherited);
  if (home) {
    const fs::path home_folder(*home);
    for (const char* relative : {".local/bin", ".npm-global/bin", ".volta/bin", ".bun/bin", ".cargo/bin",
                                 ".asdf/shims", ".local/share/mise/shims"})
      push_unique(entries, home_folder / relative);
    for (const auto& bin : nvm_bin_folders(home_folder / ".nvm/versions/node")) push_unique(entries, bin);
  }
  push_unique(entries, "/opt/homebrew/bin");
  push_unique(entries, "/usr/local/bin");
  // The added folders can make the join fail, for example with a HOME of "/home/a:b". The
  // inherited PATH is then used without any of them.
  return join_path_list(entries).value_or(inherited);
}

std::optional<fs::path> find_program(std::string_view search_path, std::string_view name,
                                     const std::optional<fs::path>& current_folder) {
  for (const auto& entry : split_path_list(search_path)) {
    const fs::path candidate = entry / std::string(name);
    std::error_code ec;
    const fs::file_status status = fs::status(candidate, ec);
    // A missing file, a folder or an entry that cannot be examined only moves the search on to the
    // next entry.
    if (ec || !fs::is_regular_file(status) || !has_execute_bit(status.permissions())) continue;
    // With the entry "bin", the name "git" and the current folder "/home/u" this gives
    // "/home/u/bin/git", which still names the same file when the program is started from another
    // folder.
    if (!candidate.is_absolute() && current_folder) return *current_folder / candidate;
    return candidate;
  }
  return std::nullopt;
}

std::string pin_program_directory(const fs::path& program_folder, std::string_view search_path) {
  // With the program's own folder in front, a script that looks up its interpreter through env
  // gets the one installed beside it first, such as node in the same nvm "bin" folder.
  std::vector<fs::path> entries{program_folder};
  for (const auto& entry : split_path_list(search_path))
    if (!same_path(entry, program_folder)) entries.push_back(entry);
  return join_path_list(entries).value_or(std::string(search_path));
}

std::vector<std::string> with_path(std::vector<std::string> environment, const std::string& path) {
  bool replaced = false;
  for (auto it = environment.begin(); it != environment.end();) {
    // The first PATH entry is overwritten in place and later ones are removed, because with
    // duplicates it would be open which one the child reads.
    if (it->starts_with("PATH=")) {
      if (replaced) {
        it = environment.erase(it);
        continue;
      }
      *it = "PATH=" + path;
      replaced = true;
    }
    ++it;
  }
  if (!replaced) environment.push_back("PATH=" + path);
  return environment;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  // The strings are copied, so later changes to the process environment do not reach this list.
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

process::Command agent_process(const AgentCommand& command, const std::vector<std::string>& environment) {
  process::Command cmd;
  cmd.program = command.program.native();
  // Overrides whatever PATH `environment` holds, so the checks run under the same PATH that the
  // AgentCommand carries.
  cmd.env = with_path(environment, command.path);
  return cmd;
}

std::string too_old_text(std::string_view label) {
  return std::string(label) + " is too old for the fixed ZUN safety profile. Update it and try again.";
}

std::string could_not_run_text(std::string_view label, std::string_view reason) {
  return std::string(label) + " could not be run: " + std::string(reason);
}

std::optional<std::string> unrunnable_reason(const process::Output& output) {
  if (output.ending != process::Ending::Exited) return std::nullopt;  // ended from here
  const std::string error = text::from_utf8_lossy(output.err);
  std::string_view rest = text::trim_start(error);
  // Leading blank lines are already trimmed, so this is the first line with text, or empty when
  // standard error holds none.
  const std::string first(text::trim(rest.substr(0, rest.find('\n'))));
  // Both the start and the end must match, so an agent's own message about a missing file does not
  // count. This catches a missing interpreter even when the exit status is neither 126 nor 127.
  const bool interpreter_missing = (first.starts_with("env: ") || first.starts_with("/usr/bin/env: ")) &&
                                   first.ends_with("No such file or directory");
  // By shell and env convention, 126 means found but not executable and 127 means not found.
  const bool exit_unrunnable = output.exit_code && (*output.exit_code == 126 || *output.exit_code == 127);
  if (!output.signal && !exit_unrunnable && !interpreter_missing) return std::nullopt;
  if (!first.empty()) return cut_line(first);
  if (output.signal) return "ended by signal " + std::to_string(*output.signal);
  // The exit code is present here: with no signal and an empty first line, only the 126 or 127
  // case can have got this far.
  return "exit status " + std::to_string(*output.exit_code);
}

Status preflight_agent(const AgentProfile& profile, const AgentCommand& command,
                       const std::vector<std::string>& environment, HelpFailure* help_failure,
                       std::chrono::seconds time_limit, const process::StopSignal* cancel) {
  const std::string label(profile.label);

  process::Command help = agent_process(command, environment);
  help.args = profile.help_args;
  help.deadline = std::chrono::steady_clock::now() + time_limit;
  help.cancel = cancel;
  auto help_output = process::run(help);
  if (!help_output) {
    // Found and executable, yet it did not start (its interpreter is missing, say).
    if (help_failure) help_failure->runnable = false;
    return fail(could_not_run_text(label, help_output.error()));
  }
  // Comes before the tests below, where a run ended by its deadline could be taken for a program
  // that is too old.
  if (timed_out(*help_output))
    return fail(no_answer_text(label, shown_command(profile.program_name, help.args), time_limit));
  // Stored before the next test returns, so the caller gets the error text whether the program
  // could not run or ran and failed.
  if (!help_output->success() && help_failure) help_failure->standard_error = help_output->err;
  // Must come before the option test: a program that never ran lists no options, and the user
  // would be told to update it in vain.
  if (auto reason = unrunnable_reason(*help_output)) {
    if (help_failure) help_failure->runnable = false;
    return fail(could_not_run_text(label, *reason));
  }
  // Only standard output is searched, as plain text; an option named on standard error alone does
  // not count.
  const std::string listed = text::from_utf8_lossy(help_output->out);
  const bool offers_all = std::all_of(profile.required_texts.begin(), profile.required_texts.end(),
                                      [&](std::string_view option) { return listed.find(option) != std::string::npos; });
  if (!help_output->success() || !offers_all)
    return fail(too_old_text(label));

  process::Command sign_in = agent_process(command, environment);
  sign_in.args = profile.sign_in_args;
  // A fresh deadline, so the time the help command took is not charged to this check. Together
  // with git's version run, a preflight can last about three limits, 60 seconds at the default of
  // 20.
  sign_in.deadline = std::chrono::steady_clock::now() + time_limit;
  sign_in.cancel = cancel;
  auto sign_in_output = process::run(sign_in);
  if (!sign_in_output) return fail("Could not check " + label + " authentication: " + sign_in_output.error());
  if (timed_out(*sign_in_output))
    return fail(no_answer_text(label, shown_command(profile.program_name, sign_in.args), time_limit));
  // The exit status alone decides; what the command prints is not read.
  if (!sign_in_output->success())
    return fail(label + " is not signed in. Open it once, sign in, then try ZUN again.");
  return {};
}

PreflightEnvironment PreflightEnvironment::current() {
  PreflightEnvironment env;
  env.path = env_value("PATH");
  env.home = env_value("HOME");
  env.environment = current_environment();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // When the current folder cannot be read it stays nullopt, and find_program then returns
  // relative finds as they are.
  if (!ec) env.current_folder = std::move(cwd);
  return env;
}

Result<AgentCommand> locate_agent(const std::string& agent, const PreflightEnvironment& env) {
  // Git through the inherited PATH, not the extended search path.
  process::Command git;
  if (env.path) {
    auto found = find_program(*env.path, "git", env.current_folder);
    if (!found) return fail(git_missing_text());
    git.program = found->native();
  } else {
    // With PATH unset there is nothing to search, so the bare name is left to process::run. A
    // failed start gives the same message as a failed lookup.
    git.program = "git";
  }
  git.args = {"--version"};
  git.deadline = std::chrono::steady_clock::now() + env.time_limit;
  git.cancel = env.cancel;
  auto version = process::run(git);
  if (!version) return fail(git_missing_text());
  if (timed_out(*version)) return fail(no_answer_text("Git", shown_command("git", git.args), env.time_limit));
  if (!version->success()) return fail("Git is not ready on " + std::string(platform::kThisMachine) + ".");

  const AgentProfile& profile = agent_profile(agent);
  const std::string search_path = agent_search_path(env.path, env.home);
  auto program = find_program(search_path, profile.program_name, env.current_folder);
  if (!program) return fail(std::string(profile.label) + " is not installed or is not on the app's PATH.");

  AgentCommand command;
  command.program = *program;
  // A bare file name, possible when the current folder is unknown, has no folder to put in front.
  command.path = program->has_parent_path() ? pin_program_directory(program->parent_path(), search_path) : search_path;

  return command;
}

Result<AgentCommand> preflight_with(const std::string& agent, const PreflightEnvironment& env) {
  ZUN_TRY_LET(command, locate_agent(agent, env));
  ZUN_TRY(preflight_agent(agent_profile(agent), command, env.environment, nullptr, env.time_limit, env.cancel));
  return command;
}

Result<AgentCommand> preflight(const std::string& agent) {
  // The environment is read anew on each call, so a change to PATH or HOME between two calls takes
  // effect.
  return preflight_with(agent, PreflightEnvironment::current());
}

}  // namespace zun::driver
