/*
 * Blocks five signals and hands them to one detached thread, which waits for them with sigwait and
 * turns each into a counter increment or the end of the process. The counters only grow and are
 * never reset, so a reader finds new requests by comparing a counter with the value it last
 * handled.
 */
#include "cli/signal_watch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/child_groups.h"

namespace zun::cli {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<int> g_stop_signals{0};
std::atomic<int> g_after_issue{0};
std::atomic<int> g_now{0};

// Between SIGTERM and SIGKILL for the children's groups on the way out.
constexpr std::chrono::seconds kEndGrace{3};

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, number);
  return set;
}

void say(const char* line) {
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, std::strlen(line));
}

// _Exit skips static destructors and exit handlers, which would otherwise run while other threads
// may still use what they tear down. SIGTERM, number 15, gives exit code 143.
[[noreturn]] void end_now(int number, const char* line) {
  process::end_child_groups(kEndGrace);
  if (line) say(line);
  std::_Exit(128 + number);
}

void watch(sigset_t set) {
  while (true) {
    int number = 0;
    if (::sigwait(&set, &number) != 0) continue;
    switch (number) {
      case SIGUSR1: g_after_issue.fetch_add(1); break;
      case SIGUSR2: g_now.fetch_add(1); break;
      default:
        if (!g_counting.load()) end_now(number, nullptr);
        // fetch_add answers the count before this signal, so the third one gets 2, and 2 + 1
        // reaches the limit.
        if (g_stop_signals.fetch_add(1) + 1 >= 3)
          end_now(number,
                  "zun-velto-cli: ending at once; the running agent was ended and its worktree kept. The session "
                  "is marked failed when it is next recovered.\n");
        break;
    }
  }
}

}  // namespace

void watch_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  const sigset_t set = watched_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch, set).detach();
}

void count_stop_signals() { g_counting.store(true); }

int stop_signals() { return g_stop_signals.load(); }
int after_issue_requests() { return g_after_issue.load(); }
int now_requests() { return g_now.load(); }

int stop_signal_for(bool now) { return now ? SIGUSR2 : SIGUSR1; }

}  // namespace zun::cli
