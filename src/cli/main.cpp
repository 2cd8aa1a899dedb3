// zun-velto-cli: the command table without a window.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/history_verbs.h"
#include "cli/session_follow.h"
#include "commands/commands.h"
#include "supervisor/state.h"

namespace {

constexpr std::string_view kHelp = R"(zun-velto-cli - zun.velto's back end without a window

Usage:
  zun-velto-cli invoke <command> [<json-object>]
      Runs one command of the application's command table in this process, with a
      fresh idle supervisor and the same home and data folders the app uses.
      Success: the result as compact JSON on stdout, exit 0.
      Command error: the error text as one JSON string on stdout, exit 1.
      Unknown command or arguments that do not parse: a message on stderr, exit 2.
      A session started this way stops when the process ends (its recovery file
      then says "running"); use run-session to follow a session to its end.

  zun-velto-cli run-session <json-input>
  zun-velto-cli run-session --format json|text <json-input>
      Starts a ZUN session exactly as the app's start_zun_supervisor command does,
      with <json-input> as its input object (sessionId, agent, apiUrl, apiKey,
      workspaces, optional agentTimeLimitSeconds; stateDir is replaced by the data
      folder), and waits for it to end.
      Every change of the supervisor snapshot is printed as one compact JSON line,
      in the order the changes were made, none skipped or merged, starting with the
      first snapshot. With --format text, one line for people is printed instead
      for every change of the snapshot and for every change of the current step
      seen (the step is looked at every 50 ms): time, phase, step, current issue,
      counts and message.
      The first SIGINT or SIGTERM stops the session after the current issue; a
      second one stops it now, ending the running agent (its worktree is kept).
      Notices (such as that the machine may sleep) and the stop lines go to stderr.
      Exit 0 when the session ends "done" or "stopped"; 1 when it ends "failed" or
      the start is refused (the refusal printed as one JSON string); 2 when the input
      is not valid JSON or does not read as a start input (a message on stderr).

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

  zun-velto-cli --version
      Prints the version.

  zun-velto-cli --help
      Shows this text.

Commands:
)";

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
  auto outcome = zun::commands::dispatch(argv[2], args, context);
  if (auto* ok = std::get_if<zun::commands::Succeeded>(&outcome)) {
    std::cout << zun::commands::compact_text(*ok) << std::endl;
    // A session started here ends with this process; its worker must not run on
    // while the process winds down its globals.
    if (state.inspect()->phase == "running") std::_Exit(0);
    return 0;
  }
  if (auto* failed = std::get_if<zun::commands::Failed>(&outcome)) {
    std::cout << dump(nlohmann::ordered_json(failed->message)) << '\n';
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
  const auto input = nlohmann::json::parse(argv[at], nullptr, false);
  if (input.is_discarded()) {
    std::cerr << "zun-velto-cli: the input is not valid JSON\n";
    return 2;
  }
  zun::supervisor::SupervisorState state;
  auto context = zun::commands::default_context(state);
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
  // The live progress (step, notice) beside the snapshot; answers nulls once the
  // session has ended.
  const auto progress = [&] {
    auto answer = zun::commands::dispatch("inspect_zun_progress", nlohmann::json::object(), context);
    auto* ok = std::get_if<zun::commands::Succeeded>(&answer);
    return ok ? ok->value : nlohmann::ordered_json::object();
  };
  const auto show = [&](const zun::supervisor::SupervisorSnapshot& snapshot, const nlohmann::ordered_json& live) {
    if (!notice_shown && live.value("notice", nlohmann::ordered_json()).is_string()) {
      std::cerr << "zun-velto-cli: " << live["notice"].get<std::string>() << std::endl;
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
  if (text_format)
    show(zun::supervisor::parse_snapshot(last).value_or(*state.inspect()), progress());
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
    const auto version = feed->next_for(std::chrono::milliseconds(50));
    const auto live = progress();
    if (!version) {
      // No change of the snapshot for a while: the signals and the step are looked at.
      show(*state.inspect(), live);
      continue;
    }
    if (!past_start) {
      // The idle version before the start, then the start's own, printed above.
      past_start = version->phase == "running";
      continue;
    }
    show(*version, live);
    if (version->compact_json() != last) {
      if (!text_format) std::cout << version->compact_json() << std::endl;
      last = version->compact_json();
    }
    phase = version->phase;
  }
  // The worker holds the second handle to the snapshot until its very end; let it
  // finish before the process winds down.
  while (state.shared().use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return phase == "done" || phase == "stopped" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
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
  std::cerr << "zun-velto-cli: unknown verb '" << verb << "'; see zun-velto-cli --help\n";
  return 2;
}
