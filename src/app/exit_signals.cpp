#include "app/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "support/child_groups.h"

namespace zun::app {
namespace {

// Self-pipe: the handler only writes the signal's number; the event loop does the rest.
int g_pipe[2] = {-1, -1};

void on_signal(int signal_number) {
  const int saved = errno;
  const char byte = static_cast<char>(signal_number);
  [[maybe_unused]] auto written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ};

// How long an ending application waits for the session's end before it ends the
// children itself.
constexpr std::chrono::seconds kEndWait{15};
constexpr std::chrono::seconds kKillGrace{3};

void say(const char* line) {
  std::fprintf(stderr, "zun.velto: %s\n", line);
  std::fflush(stderr);
}

}  // namespace

ExitSignals::ExitSignals(commands::Context& context, QObject* parent) : QObject(parent), context_(context) {
  if (g_pipe[0] >= 0) return;  // one relay per process
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) return;
  for (int fd : g_pipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &ExitSignals::drain);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kSignals) ::sigaction(signal_number, &action, nullptr);
  for (int signal_number : kIgnored) ::signal(signal_number, SIG_IGN);
}

ExitSignals::~ExitSignals() {
  if (!notifier_) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) ::sigaction(signal_number, &action, nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void ExitSignals::drain() {
  char buffer[64];
  ssize_t n;
  while ((n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0)
    for (ssize_t i = 0; i < n; ++i) handle(static_cast<unsigned char>(buffer[i]));
}

void ExitSignals::handle(int signal_number) {
  switch (signal_number) {
    case SIGINT: QCoreApplication::quit(); break;
    case SIGUSR1:
    case SIGUSR2: {
      const bool now = signal_number == SIGUSR2;
      auto outcome = commands::dispatch("stop_zun_supervisor", nlohmann::json{{"when", now ? "now" : "after-issue"}},
                                        context_);
      if (std::holds_alternative<commands::Succeeded>(outcome))
        say(now ? "zun-velto-cli stop --now: stopping the ZUN session now; the running agent is ended and its "
                  "worktree kept."
                : "zun-velto-cli stop: stopping the ZUN session after the current issue.");
      break;
    }
    default: end_requested(signal_number); break;
  }
}

void ExitSignals::end_requested(int signal_number) {
  if (deadline_) {
    end_regardless("asked again to end");
    return;
  }
  auto outcome = commands::dispatch("stop_zun_supervisor", nlohmann::json{{"when", "now"}}, context_);
  if (!std::holds_alternative<commands::Succeeded>(outcome)) {
    QCoreApplication::quit();  // no session runs: an ordinary exit
    return;
  }
  const std::string line = std::string(signal_number == SIGHUP ? "SIGHUP" : "SIGTERM") +
                           ": stopping the ZUN session now; the running agent is ended and its worktree kept, then "
                           "zun.velto quits.";
  say(line.c_str());
  deadline_ = new QTimer(this);
  deadline_->setSingleShot(true);
  connect(deadline_, &QTimer::timeout, this, [this] { end_regardless("the ZUN session did not end in time"); });
  deadline_->start(kEndWait);
  // The end may have come before the deadline was set.
  const auto current = context_.state.inspect();
  ending_from_ = current->number();
  follow(current);
}

void ExitSignals::follow(const supervisor::SnapshotRef& version) {
  // Versions from before the ending may still be on their way.
  if (!deadline_ || !deadline_->isActive() || version->number() < ending_from_ || version->phase == "running") return;
  deadline_->stop();
  QCoreApplication::quit();  // honoured now that the session has ended
}

void ExitSignals::end_regardless(const char* why) {
  if (deadline_) deadline_->stop();
  const std::string line = std::string(why) +
                           ": the session's child processes are ended and zun.velto quits; the session is marked "
                           "failed at the next recovery.";
  say(line.c_str());
  process::end_child_groups(kKillGrace);
  // The session's worker still runs and must not outlive the teardown of what it
  // uses: the process ends here, the session left for recovery.
  std::_Exit(1);
}

}  // namespace zun::app
