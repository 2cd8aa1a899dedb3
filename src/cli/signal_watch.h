#pragma once
// How zun-velto-cli meets signals. One thread takes them all, so that what a signal
// asks for runs as ordinary code (locks, the child registry), never in a handler.
//
//   SIGPIPE, SIGXFSZ   ignored: a closed standard output ends the printing and a file
//                      size limit fails the write, neither ends the process.
//   SIGINT, SIGTERM,   before count_stop_signals: the children's groups are ended and
//   SIGHUP             the process ends with 128 + the signal number. After it: counted
//                      (stop after the current issue, then now); the third ends the
//                      children's groups and the process at once.
//   SIGUSR1, SIGUSR2   counted: stop requests of `zun-velto-cli stop` (after the
//                      current issue) and `zun-velto-cli stop --now`.
namespace zun::cli {

// Call first in main, before any other thread exists (they inherit the blocked set).
void watch_signals();

// From now on SIGINT, SIGTERM and SIGHUP are counted instead of ending the process.
void count_stop_signals();
// How many of them arrived so far.
int stop_signals();

// SIGUSR1 and SIGUSR2 received so far.
int after_issue_requests();
int now_requests();

// The signal `zun-velto-cli stop` sends for a stop after the current issue, or now.
int stop_signal_for(bool now);

}  // namespace zun::cli
