// zun-velto-cli: the command table without a window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/history_verbs.h"
#include "cli/session_follow.h"
#include "cli/signal_watch.h"
#include "cli/start_failure.h"
#include "cli/start_input.h"
#include "cli/stop_verb.h"
#include "cli/terminal_text.h"
#include "cli/worktree_verbs.h"
#include "commands/commands.h"
#include "supervisor/state.h"
#include "support/child_groups.h"
#include "support/orphan_reaper.h"
#include "support/platform.h"
#include "support/thread.h"

namespace {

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
  zun-velto-cli run-session --format json|text <json-input>
      Starts a ZUN session exactly as the app's start_zun_supervisor command does,
      with <json-input> as its input object (sessionId, agent, apiUrl, apiKey,
      workspaces, optional agentTimeLimitSeconds; stateDir is replaced by the data
      folder), and waits for it to end. With "-" as <json-input> the input is read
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

  zun-velto-cli status [--json]
      The last session as the recovery file and its journal record it (this works
      while the app runs the session): phase, message, counters, and each issue
      with the line that says why it ended, its pull request or kept worktree and
      its agent log. --json prints {"session": <snapshot>, "history": <journal>}
      (either null when missing).

  zun-velto-cli history [N] [--json]
      The N most recent sessions of the journal (10 when N is left out), newest
      first, each shown like status. --json prints the summaries that the
      list_zun_history command answers.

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

constexpr const char* kNoSessionHere = "No ZUN session is running on this Mac.";
constexpr const char* kNoSessionInThisProcess =
    "No ZUN session is running in this zun-velto-cli process: invoke speaks to its own process only. To stop a "
    "session of the app or of another zun-velto-cli, use zun-velto-cli stop [--now].";
constexpr const char* kOwnProcessOnly =
    "zun-velto-cli: this answer is this process's own supervisor, not a session of the app or of another "
    "zun-velto-cli; zun-velto-cli status shows the last session of any process.";

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int invoke(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: zun-velto-cli invoke <command> [<json-object>]\n";
    return 2;
  }
  nlohmann::json args = nlohmann::json::object();
  if (argc == 4) {
    args = nlohmann::json::parse(argv[3], nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "zun-velto-cli: the arguments are not valid JSON\n";
      return 2;
    }
  }
  zun::supervisor::SupervisorState state;
  auto context = zun::commands::default_context(state);
  const std::string_view name = argv[2];
  auto outcome = zun::commands::dispatch(name, args, context);
  if (auto* ok = std::get_if<zun::commands::Succeeded>(&outcome)) {
    std::cout << zun::commands::compact_text(*ok) << std::endl;
    if (name == "inspect_zun_supervisor" || name == "inspect_zun_progress")
      std::cerr << kOwnProcessOnly << std::endl;
    if (state.inspect()->phase == "running") {
      // A session started here ends with this process: nothing it started may go on
      // working, and its worker must not run on while the process winds down.
      zun::process::end_child_groups(std::chrono::seconds(3));
      std::_Exit(0);
    }
    return 0;
  }
  if (auto* failed = std::get_if<zun::commands::Failed>(&outcome)) {
    std::string message = failed->message;
    if (name == "stop_zun_supervisor" && message == kNoSessionHere) message = kNoSessionInThisProcess;
    std::cout << dump(nlohmann::ordered_json(message)) << '\n';
    return 1;
  }
  std::cerr << "zun-velto-cli: " << std::get<zun::commands::Rejected>(outcome).message << '\n';
  return 2;
}

// Starts a session through the command table and follows it to its end.
int run_session(int argc, char** argv) {
  bool text_format = false;
  int at = 2;
  if (argc == 5 && std::string_view(argv[2]) == "--format") {
    const std::string_view format = argv[3];
    if (format != "json" && format != "text") {
      std::cerr << "zun-velto-cli: --format is json or text\n";
      return 2;
    }
    text_format = format == "text";
    at = 4;
  } else if (argc != 3) {
    std::cerr << "usage: zun-velto-cli run-session [--format json|text] <json-input>\n";
    return 2;
  }
  std::string text = argv[at];
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  auto input = nlohmann::json::parse(text, nullptr, false);
  if (input.is_discarded()) {
    std::cerr << "zun-velto-cli: the input is not valid JSON\n";
    return 2;
  }
  zun::supervisor::SupervisorState state;
  auto context = zun::commands::default_context(state);
  // The session worker, joined before this returns: a worker still running its
  // thread-exit handlers while the process winds down races the libraries' own
  // cleanup at exit (the TLS library's per-thread state is then lost). Destroying it
  // joins it too.
  zun::platform::Thread worker;
  context.launch_worker = [&worker](std::function<void()> body) -> zun::Status {
    auto started = zun::platform::start_thread(std::move(body), zun::platform::kWorkerStackSize);
    if (!started) return zun::fail(started.error());
    worker = std::move(*started);
    return {};
  };
  if (auto keyed = zun::cli::with_installed_key(std::move(input), context)) {
    input = std::move(*keyed);
  } else {
    std::cerr << "zun-velto-cli: " << keyed.error().message << '\n';
    return keyed.error().exit_code;
  }
  zun::cli::count_stop_signals();
  // Subscribed before the start: every version of the snapshot from the start on,
  // none merged however quickly the changes come.
  const auto feed = state.shared()->subscribe();
  auto outcome = zun::commands::dispatch("start_zun_supervisor", nlohmann::json{{"input", input}}, context);
  if (auto* failed = std::get_if<zun::commands::Failed>(&outcome)) {
    std::cout << dump(nlohmann::ordered_json(failed->message)) << std::endl;
    return 1;
  }
  if (auto* rejected = std::get_if<zun::commands::Rejected>(&outcome)) {
    std::cerr << "zun-velto-cli: " << rejected->message << '\n';
    return 2;
  }

  std::string last = zun::commands::compact_text(std::get<zun::commands::Succeeded>(outcome));
  std::string last_text;
  bool notice_shown = false;
  int signals_handled = 0;
  int after_issue_handled = 0;
  int now_handled = 0;
  // The live progress (step, notice) beside the snapshot; answers nulls once the
  // session has ended.
  const auto progress = [&] {
    auto answer = zun::commands::dispatch("inspect_zun_progress", nlohmann::json::object(), context);
    auto* ok = std::get_if<zun::commands::Succeeded>(&answer);
    return ok ? ok->value : nlohmann::ordered_json::object();
  };
  const auto show = [&](const zun::supervisor::SupervisorSnapshot& snapshot, const nlohmann::ordered_json& live) {
    if (!notice_shown && live.value("notice", nlohmann::ordered_json()).is_string()) {
      std::cerr << "zun-velto-cli: " << zun::cli::terminal_text(live["notice"].get<std::string>()) << std::endl;
      notice_shown = true;
    }
    if (!text_format) return;
    const std::string line = zun::cli::text_line(std::chrono::system_clock::now(), snapshot, live);
    // The time alone does not make a change.
    const std::string key = line.substr(line.find(' '));
    if (key != last_text) {
      std::cout << line << std::endl;
      last_text = key;
    }
  };
  // The snapshot as the feed has brought it so far: never ahead of the feed, so no
  // change is shown before the versions that lead to it.
  zun::supervisor::SupervisorSnapshot current = zun::supervisor::parse_snapshot(last).value_or(*state.inspect());
  if (text_format)
    show(current, progress());
  else
    std::cout << last << std::endl;
  std::string phase = "running";
  bool past_start = false;  // the feed has reached the start's own version
  while (phase == "running") {
    if (const int signals = zun::cli::stop_signals(); signals > signals_handled && signals_handled < 2) {
      signals_handled = signals;
      auto stopped = zun::commands::dispatch(
          "stop_zun_supervisor", nlohmann::json{{"when", zun::cli::stop_request_for(signals)}}, context);
      if (std::holds_alternative<zun::commands::Succeeded>(stopped))
        std::cerr << zun::cli::stop_line_for(signals) << std::endl;
    }
    // Requests of zun-velto-cli stop from another process.
    for (const bool now : {false, true}) {
      int& handled = now ? now_handled : after_issue_handled;
      const int requests = now ? zun::cli::now_requests() : zun::cli::after_issue_requests();
      if (requests == handled) continue;
      handled = requests;
      auto stopped = zun::commands::dispatch("stop_zun_supervisor",
                                             nlohmann::json{{"when", now ? "now" : "after-issue"}}, context);
      if (std::holds_alternative<zun::commands::Succeeded>(stopped))
        std::cerr << zun::cli::remote_stop_line(now) << std::endl;
    }
    const auto version = feed->next_for(std::chrono::milliseconds(50));
    const auto live = progress();
    if (!version) {
      // No change of the snapshot for a while: the signals and the step are looked at.
      show(current, live);
      continue;
    }
    if (!past_start) {
      // The idle version before the start, then the start's own, printed above.
      past_start = version->phase == "running";
      continue;
    }
    current = *version;
    show(current, live);
    if (version->compact_json() != last) {
      if (!text_format) std::cout << version->compact_json() << std::endl;
      last = version->compact_json();
    }
    phase = version->phase;
  }
  // The worker's very end, its thread's exit included, before the process winds down.
  worker.join();
  if (text_format) {
    const std::string agent = input["agent"].is_string() ? input["agent"].get<std::string>() : "";
    if (auto detail = zun::cli::start_failure_detail(current, agent, context))
      std::cout << *detail << std::flush;
  }
  return phase == "done" || phase == "stopped" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // What an agent starts outside its process group comes back here when its parent
  // ends, so the process runner can end it with the run (Linux; see platform.h).
  zun::platform::become_child_subreaper();
  zun::cli::watch_signals();
  // What comes back here and ends, with nobody here to wait for it, is reaped.
  const zun::process::OrphanReaperThread orphans;
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::cout << kHelp;
    for (auto name : zun::commands::command_names()) std::cout << "  " << name << '\n';
    return 0;
  }
  if (verb == "--version") {
    std::cout << "zun-velto-cli " << ZUN_VERSION << '\n';
    return 0;
  }
  if (verb == "invoke") return invoke(argc, argv);
  if (verb == "run-session") return run_session(argc, argv);
  if (verb == "status") return zun::cli::status_verb(argc, argv);
  if (verb == "history") return zun::cli::history_verb(argc, argv);
  if (verb == "stop") return zun::cli::stop_verb(argc, argv);
  if (verb == "worktrees") return zun::cli::worktrees_verb(argc, argv);
  std::cerr << "zun-velto-cli: unknown verb '" << verb << "'; see zun-velto-cli --help\n";
  return 2;
}
