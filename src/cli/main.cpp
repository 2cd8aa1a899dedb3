// zun-velto-cli: the command table without a window.
#include <array>
#include <iostream>
#include <string_view>

#include "cli/signal_watch.h"
#include "cli/verbs.h"
#include "commands/commands.h"
#include "support/orphan_reaper.h"
#include "support/platform.h"

namespace {

// Sets up the process, then picks a verb by the first argument and returns that verb's exit code.
// Help and version are answered in main itself; the other verbs are looked up in kVerbs, whose
// entries tie a name and a usage text to the function that runs it. That function gets the
// untouched argc and argv through VerbCall, so verbs read their own arguments from index 2 on. The
// help text is written by hand, while the command names under it come from the command table when
// it is printed.
constexpr std::string_view kHelp = R"(zun-velto-cli - zun.velto's back end without a window

Usage:
  zun-velto-cli invoke <command> [<json-object>]
      Runs one command of the application's command table in this process, with a
      fresh idle supervisor and the same home and data folders the app uses.
      Success: the result as compact JSON on stdout, exit 0.
      Command error: the error text as one JSON string on stdout, exit 1.
      Unknown command or arguments that do not parse: a message on stderr, exit 2.
      A session started this way stops when the process ends: its children are
      ended and its recovery file then says "running"; use run-session to follow a
      session to its end. stop_zun_supervisor, inspect_zun_supervisor and
      inspect_zun_progress speak to this process's own supervisor only, never to a
      session of the app or of another zun-velto-cli: use stop and status for those.


  zun-velto-cli run-session <json-input>
  zun-velto-cli run-session [--format json|text] [--answered-only] <json-input>
      Starts a ZUN session exactly as the app's start_zun_supervisor command does,
      with <json-input> as its input object (sessionId, agent, apiUrl, apiKey,
      workspaces, optional agentTimeLimitSeconds; stateDir is replaced by the data
      folder), and waits for it to end. Before its first claim the session
      continues the answered issues (see answer); --answered-only (answeredOnly in
      the input) continues them and ends without claiming any issue. With "-" as <json-input> the input is read
      from standard input. When apiKey is left out (or null), the installed
      reporting key is used, as read_agent_key finds it (ZUN_KEY first, then the
      configuration file), so the key never shows on the command line.
      Every change of the supervisor snapshot is printed as one compact JSON line,
      in the order the changes were made, none skipped or merged, starting with the
      first snapshot. With --format text, one line for people is printed instead
      for every change of the snapshot and for every change of the current step
      seen (the step is looked at every 50 ms): time, phase, step, current issue,
      counts and message.
      The first SIGINT, SIGTERM or SIGHUP stops the session after the current
      issue; a second one stops it now, ending the running agent (its worktree is
      kept); a third ends the running agent's process group and this process at
      once (exit 128 + the signal's number; the session is then marked failed when
      it is next recovered). SIGUSR1 stops the session after the current issue and
      SIGUSR2 stops it now (zun-velto-cli stop sends them). SIGPIPE is ignored: a
      closed standard output ends the printing, not the session.
      Notices (such as that the machine may sleep) and the stop lines go to stderr.
      Exit 0 when the session ends "done" or "stopped"; 1 when it ends "failed" or
      the start is refused (the refusal printed as one JSON string); 2 when the input
      is not valid JSON or does not read as a start input (a message on stderr).

  zun-velto-cli stop [--now]
      Asks the process that runs a ZUN session over the data folder (the app, or a
      zun-velto-cli run-session) to stop it after the current issue, or with --now
      at once, ending the running agent and keeping its worktree. The process is
      the one holding the lock file zun-session.lock in the data folder, which
      records its id; it is sent SIGUSR1 (after the current issue) or SIGUSR2 (now).
      Exit 0 when the request was sent; 1 when no session runs (or the holder
      cannot be confirmed), with a message saying so.

  zun-velto-cli answer <session id> <issue id> <text>
  zun-velto-cli answer --withdraw <session id> <issue id>
      Answers the question of an issue that ended needing input ("-" as <text>
      reads it from standard input), replacing an earlier answer, or withdraws the
      answer. The next session continues the issue before its first claim: the
      agent runs again in the worktree and on the branch that session kept, with
      the question and the answer after its prompt. --json prints what the
      save_zun_answer or withdraw_zun_answer command answers. Exit 1 when refused.

  zun-velto-cli answers [--json]
      The answers waiting for a session to continue their issues, oldest first:
      session, issue, repository and title, the question and the answer. --json
      prints what the list_zun_answers command answers.

  zun-velto-cli status [--json]
      The last session as the recovery file and its journal record it (this works
      while the app runs the session): phase, message, counters, and each issue
      with the line that says why it ended, its pull request or kept worktree and
      its agent log. --json prints {"session": <snapshot>, "history": <journal>}
      (either null when missing).

  zun-velto-cli history [N] [--json]
  zun-velto-cli history <session id> [--json]
      The N most recent sessions of the journal (10 when N is left out), newest
      first, each shown like status, or the one session named. Each issue that
      needs input shows its question and the answer waiting for it; a continued
      one where it was continued and how that ended. --json prints the summaries
      that the list_zun_history command answers, or for one session the record
      that read_zun_history answers.

  zun-velto-cli worktrees [--json]
      The worktrees that sessions kept under the data folder: issue, outcome line,
      size, last change, and what each holds that exists nowhere else (changed
      files, commits on no remote-tracking branch); registrations whose folder is
      gone. --json prints what the list_kept_worktrees command answers.

  zun-velto-cli worktrees remove [--force] PATH...
  zun-velto-cli worktrees remove --all-without-work
      Removes kept worktrees through the checkout each belongs to, then their
      zun/ branch when all its commits are on a remote, and drops the checkout's
      registrations of gone worktrees under the data folder (no other worktree's).
      A worktree holding changes or unpushed commits is refused unless --force
      (its commits then stay on the branch); one of a running session is always
      refused. --all-without-work removes every kept worktree that holds nothing
      of its own. Exit 1 when any was refused.

  zun-velto-cli --version
      Prints the version.

  zun-velto-cli --help
      Shows this text.

Commands:
)";

// One row of the verb table. A plain function pointer is enough because the verbs share one
// signature and take what they need from the VerbCall, and it lets the table be built at compile
// time. The usage text travels in that VerbCall, so a verb can put it into its own messages, as
// history_verb does when N is neither a count nor a recorded session.
struct Verb {
  std::string_view name;
  std::string_view usage;
  int (*run)(const zun::cli::VerbCall& call);
};

// The array's size follows from its entries, so a new verb needs only its row here, but kHelp must
// be extended by hand. Second and later usage lines start with seven spaces, the length of "usage:
// ", to stand under the first. The order of the rows does not affect which verb is found, as long
// as no name appears twice.
constexpr auto kVerbs = std::to_array<Verb>({
    {"invoke", "usage: zun-velto-cli invoke <command> [<json-object>]", &zun::cli::invoke_verb},
    {"run-session", "usage: zun-velto-cli run-session [--format json|text] [--answered-only] <json-input>",
     &zun::cli::run_session_verb},
    {"answer",
     "usage: zun-velto-cli answer <session id> <issue id> <text|->\n"
     "       zun-velto-cli answer --withdraw <session id> <issue id>",
     &zun::cli::answer_verb},
    {"answers", "usage: zun-velto-cli answers [--json]", &zun::cli::answers_verb},
    {"status", "usage: zun-velto-cli status [--json]", &zun::cli::status_verb},
    {"history", "usage: zun-velto-cli history [N | <session id>] [--json]", &zun::cli::history_verb},
    {"stop", "usage: zun-velto-cli stop [--now]", &zun::cli::stop_verb},
    {"worktrees",
     "usage: zun-velto-cli worktrees [--json]\n"
     "       zun-velto-cli worktrees remove [--force] PATH...\n"
     "       zun-velto-cli worktrees remove --all-without-work",
     &zun::cli::worktrees_verb},
});

// The stream is a parameter because the same text serves as a requested answer on standard output
// and as an error on standard error.
void print_help(std::ostream& out) {
  // The text ends with "Commands:" and a line break, so the names printed next form the list under
  // that heading. Anything added to the end of kHelp would come between the two.
  out << kHelp;
  for (auto name : zun::commands::command_names()) out << "  " << name << '\n';
}

}  // namespace

// The setup comes before the arguments are looked at, so it is in place for whichever verb runs.
// The reaper object is a local of main and therefore lives until the verb has returned. A verb
// that leaves by std::_Exit, as invoke does after starting a session that is still running, skips
// the destructors here, so no cleanup that must happen may depend on them.
int main(int argc, char** argv) {
  // What an agent starts outside its process group comes back here when its parent
  // ends, so the process runner can end it with the run (Linux; see platform.h).
  zun::platform::become_child_subreaper();
  zun::cli::watch_signals();
  // What comes back here and ends, with nobody here to wait for it, is reaped.
  const zun::process::OrphanReaperThread orphans;
  // Without arguments the view is empty, matches none of the help names and reaches the argc test
  // below. An argument that is present but empty passes that test and ends as an unknown verb.
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "--help" || verb == "-h" || verb == "help") {
    print_help(std::cout);
    return 0;
  }
  // Without a verb: the same text, as a usage error.
  if (argc < 2) {
    // Goes to standard error with exit code 2, so a script that reads standard output does not
    // take the help for a result.
    print_help(std::cerr);
    return 2;
  }
  if (verb == "--version") {
    std::cout << "zun-velto-cli " << ZUN_VERSION << '\n';
    return 0;
  }
  // Compares whole names, which matters because "answer" is also the beginning of "answers". A
  // match returns at once with the verb's own exit code, so the message below is reached only when
  // no row fits.
  for (const auto& entry : kVerbs) {
    if (entry.name == verb) return entry.run(zun::cli::VerbCall{argc, argv, entry.usage});
  }
  // Exit code 2 is also what invoke returns for arguments that are not valid JSON, while 1 is used
  // by the verbs for a command that failed.
  std::cerr << "zun-velto-cli: unknown verb '" << verb << "'; see zun-velto-cli --help\n";
  return 2;
}
