// zun-velto-cli run-session: starts a session through the command table and follows
// it to its end.
#include <chrono>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/session_follow.h"
#include "cli/signal_watch.h"
#include "cli/start_failure.h"
#include "cli/start_input.h"
#include "cli/terminal_text.h"
#include "cli/verbs.h"
#include "commands/commands.h"
#include "supervisor/state.h"
#include "support/platform.h"
#include "support/thread.h"

namespace zun::cli {
namespace {

struct SessionArgs {
  bool text_format = false;
  bool answered_only = false;
  nlohmann::json input;
};

// The options, then the input; nullopt after the reason went to stderr (exit 2).
std::optional<SessionArgs> read_session_args(const VerbCall& call) {
  SessionArgs args;
  int at = 2;
  for (; at + 1 < call.argc; ++at) {
    const std::string_view option = call.argv[at];
    if (option == "--answered-only") {
      args.answered_only = true;
    } else if (option == "--format" && at + 2 < call.argc) {
      const std::string_view format = call.argv[++at];
      if (format != "json" && format != "text") {
        std::cerr << "zun-velto-cli: --format is json or text\n";
        return std::nullopt;
      }
      args.text_format = format == "text";
    } else {
      break;
    }
  }
  if (at != call.argc - 1) {
    call.refuse();
    return std::nullopt;
  }
  std::string text = call.argv[at];
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  args.input = nlohmann::json::parse(text, nullptr, false);
  if (args.input.is_discarded()) {
    std::cerr << "zun-velto-cli: the input is not valid JSON\n";
    return std::nullopt;
  }
  // The start command's own reading refuses an input that is no object.
  if (args.answered_only && args.input.is_object()) args.input["answeredOnly"] = true;
  return args;
}

// What has been printed of a running session and which stop requests were handled.
class Follower {
 public:
  Follower(commands::Context& context, bool text_format) : context_(context), text_format_(text_format) {}

  // The live progress (step, notice) beside the snapshot; answers nulls once the
  // session has ended.
  nlohmann::ordered_json progress() {
    auto answer = commands::dispatch("inspect_zun_progress", nlohmann::json::object(), context_);
    auto* ok = std::get_if<commands::Succeeded>(&answer);
    return ok ? ok->value : nlohmann::ordered_json::object();
  }

  // The notice once, on stderr; with the text format, the line when it changed.
  void show(const supervisor::SupervisorSnapshot& snapshot, const nlohmann::ordered_json& live) {
    if (!notice_shown_ && live.value("notice", nlohmann::ordered_json()).is_string()) {
      std::cerr << "zun-velto-cli: " << terminal_text(live["notice"].get<std::string>()) << std::endl;
      notice_shown_ = true;
    }
    if (!text_format_) return;
    const std::string line = text_line(std::chrono::system_clock::now(), snapshot, live);
    // The time alone does not make a change.
    const std::string key = line.substr(line.find(' '));
    if (key != last_text_) {
      std::cout << line << std::endl;
      last_text_ = key;
    }
  }

  // Stop requests of this process's signals and of zun-velto-cli stop from another.
  void handle_stop_requests() {
    if (const int signals = stop_signals(); signals > signals_handled_ && signals_handled_ < 2) {
      signals_handled_ = signals;
      if (stop(stop_request_for(signals))) std::cerr << stop_line_for(signals) << std::endl;
    }
    for (const bool now : {false, true}) {
      int& handled = now ? now_handled_ : after_issue_handled_;
      const int requests = now ? now_requests() : after_issue_requests();
      if (requests == handled) continue;
      handled = requests;
      if (stop(now ? "now" : "after-issue")) std::cerr << remote_stop_line(now) << std::endl;
    }
  }

 private:
  bool stop(const char* when) {
    auto stopped = commands::dispatch("stop_zun_supervisor", nlohmann::json{{"when", when}}, context_);
    return std::holds_alternative<commands::Succeeded>(stopped);
  }

  commands::Context& context_;
  const bool text_format_;
  std::string last_text_;
  bool notice_shown_ = false;
  int signals_handled_ = 0;
  int after_issue_handled_ = 0;
  int now_handled_ = 0;
};

}  // namespace

int run_session_verb(const VerbCall& call) {
  auto args = read_session_args(call);
  if (!args) return 2;
  nlohmann::json& input = args->input;
  const bool text_format = args->text_format;
  supervisor::SupervisorState state;
  auto context = commands::default_context(state);
  // The session worker, joined before this returns: a worker still running its
  // thread-exit handlers while the process winds down races the libraries' own
  // cleanup at exit (the TLS library's per-thread state is then lost). Destroying it
  // joins it too.
  platform::Thread worker;
  context.launch_worker = [&worker](std::function<void()> body) -> Status {
    ZUN_TRY_LET(started, platform::start_thread(std::move(body), platform::kWorkerStackSize));
    worker = std::move(started);
    return {};
  };
  if (auto keyed = with_installed_key(std::move(input), context)) {
    input = std::move(*keyed);
  } else {
    std::cerr << "zun-velto-cli: " << keyed.error() << '\n';
    return 1;
  }
  count_stop_signals();
  // Subscribed before the start: every version of the snapshot from the start on,
  // none merged however quickly the changes come.
  const auto feed = state.shared()->subscribe();
  auto outcome = commands::dispatch("start_zun_supervisor", nlohmann::json{{"input", input}}, context);
  if (auto* failed = std::get_if<commands::Failed>(&outcome)) {
    std::cout << dump(nlohmann::ordered_json(failed->message)) << std::endl;
    return 1;
  }
  if (auto* rejected = std::get_if<commands::Rejected>(&outcome)) {
    std::cerr << "zun-velto-cli: " << rejected->message << '\n';
    return 2;
  }

  std::string last = commands::compact_text(std::get<commands::Succeeded>(outcome));
  Follower follower(context, text_format);
  // The snapshot as the feed has brought it so far: never ahead of the feed, so no
  // change is shown before the versions that lead to it.
  supervisor::SupervisorSnapshot current = supervisor::parse_snapshot(last).value_or(*state.inspect());
  if (text_format)
    follower.show(current, follower.progress());
  else
    std::cout << last << std::endl;
  std::string phase = "running";
  bool past_start = false;  // the feed has reached the start's own version
  while (phase == "running") {
    follower.handle_stop_requests();
    const auto version = feed->next_for(std::chrono::milliseconds(50));
    const auto live = follower.progress();
    if (!version) {
      // No change of the snapshot for a while: the signals and the step are looked at.
      follower.show(current, live);
      continue;
    }
    if (!past_start) {
      // The idle version before the start, then the start's own, printed above.
      past_start = version->phase == "running";
      continue;
    }
    current = *version;
    follower.show(current, live);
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
    if (auto detail = start_failure_detail(current, agent, context)) std::cout << *detail << std::flush;
  }
  return phase == "done" || phase == "stopped" ? 0 : 1;
}

}  // namespace zun::cli
