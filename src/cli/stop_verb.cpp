// zun-velto-cli stop [--now].

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/signal_watch.h"
#include "cli/verbs.h"
#include "session/data_folder_lock.h"

namespace zun::cli {

int stop_verb(const VerbCall& call) {
  const bool now = call.argc == 3 && std::string_view(call.argv[2]) == "--now";
  // The program and verb names come first, so one option makes argc 3; an option other than --now
  // is refused rather than ignored.
  if (call.argc > 3 || (call.argc == 3 && !now)) return call.refuse();
  const auto data_folder = data_folder_or_report();
  if (!data_folder) return 1;
  // Two layers: the outer one holds an error when the lookup failed, the inner one is empty when
  // no process holds the lock.
  auto holder = session::lock_holder(*data_folder);
  if (!holder) {
    std::cerr << "zun-velto-cli: " << holder.error() << '\n';
    return 1;
  }
  if (!*holder) {
    std::cout << "No ZUN session is running over " << data_folder->string() << " in any process.\n";
    return 1;
  }
  const pid_t pid = **holder;
  // Success means only that the signal was sent: exit code 0 says asked, not stopped, and nothing
  // here waits for the session to end.
  if (::kill(pid, stop_signal_for(now)) != 0) {
    std::cerr << "zun-velto-cli: could not signal process " << pid << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  if (now)
    std::cout << "Asked process " << pid
              << " to stop its ZUN session now: the running agent is ended and its worktree kept.\n";
  else
    std::cout << "Asked process " << pid << " to stop its ZUN session after the current issue.\n";
  return 0;
}

}  // namespace zun::cli
