#pragma once
// The verbs of zun-velto-cli, one handler each; main.cpp holds the table that names
// them with their usage lines.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::cli {

// One call of a verb: the whole command line and the verb's usage line(s).
struct VerbCall {
  int argc;
  char** argv;
  std::string_view usage;  // "usage: zun-velto-cli <verb> ..."
  // The usage on stderr; answers the exit code for a command line that does not read (2).
  int refuse() const;
};

// invoke <command> [<json-object>]: one command of the table in this process.
int invoke_verb(const VerbCall& call);
// run-session [--format json|text] <json-input>: starts a session and follows it.
int run_session_verb(const VerbCall& call);
// status [--json] and history [N] [--json]: the last session and the recent ones,
// from the data folder's files (so they work while the app runs a session).
int status_verb(const VerbCall& call);
int history_verb(const VerbCall& call);
// stop [--now]: asks the process that holds the data folder's session lock (the app's,
// or another zun-velto-cli's) to stop its session, by the signal that process takes
// for it (SIGUSR1 after the current issue, SIGUSR2 now).
int stop_verb(const VerbCall& call);
// answer <session> <issue> <text|-> and answer --withdraw <session> <issue>: the answer
// to the question of an issue that ended needing input; answers [--json]: those waiting.
int answer_verb(const VerbCall& call);
int answers_verb(const VerbCall& call);
// worktrees: the kept worktrees with what they hold and weigh, and their removal.
int worktrees_verb(const VerbCall& call);

// Runs one command of the table in this process with a fresh idle supervisor: the
// answer's compact JSON text, or the command's failure (or rejection) text.
Result<std::string> run_command(std::string_view name, const nlohmann::json& args);
// The same with the failure reported: the answer's compact JSON text, or nullopt after
// "zun-velto-cli: <failure>" (made safe for the terminal) went to stderr.
std::optional<std::string> run_or_report(std::string_view name, const nlohmann::json& args);
// The same, parsed.
std::optional<nlohmann::json> parsed_or_report(std::string_view name, const nlohmann::json& args);
// The same, the answer's text written on a line to stdout (a verb's --json form):
// the exit code, 0, or 1 after the failure.
int print_or_report(std::string_view name, const nlohmann::json& args);

// A JSON value on one line, invalid UTF-8 replaced.
std::string dump(const nlohmann::ordered_json& value);

// The data folder, or its error on stderr (answered as nullopt).
std::optional<std::filesystem::path> data_folder_or_report();

}  // namespace zun::cli
