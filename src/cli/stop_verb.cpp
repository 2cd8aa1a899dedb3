#include "cli/stop_verb.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/signal_watch.h"
#include "session/data_folder_lock.h"
#include "support/platform.h"

namespace zun::cli {

int stop_verb(int argc, char** argv) {
  const bool now = argc == 3 && std::string_view(argv[2]) == "--now";
  if (argc > 3 || (argc == 3 && !now)) {
    std::cerr << "usage: zun-velto-cli stop [--now]\n";
    return 2;
  }
  auto data_folder = platform::data_folder();
  if (!data_folder) {
    std::cerr << "zun-velto-cli: " << data_folder.error() << '\n';
    return 1;
  }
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
