#pragma once
// How the application meets signals. The handlers only write the signal's number to
// a pipe; the event loop does the rest:
//   SIGINT             an ordinary exit request, refused like any other while a
//                      session runs.
//   SIGTERM, SIGHUP    the application is to end (logout, shutdown, a closed
//                      terminal): a running session is stopped now, its agent ended
//                      and its worktree kept, and the application quits once the
//                      session has ended. Should it not end within a while (or the
//                      signal come again), the children's groups are ended and the
//                      process ends at once with status 1; the session is then
//                      marked failed at the next recovery.
//   SIGUSR1, SIGUSR2   stop requests of `zun-velto-cli stop` (after the current issue)
//                      and `zun-velto-cli stop --now`.
//   SIGPIPE, SIGXFSZ   ignored: a write to a closed pipe or past a file size limit
//                      fails as a write, it does not end the application.
#include <cstdint>

#include <QObject>

#include "commands/commands.h"
#include "supervisor/snapshot.h"

class QSocketNotifier;
class QTimer;

namespace zun::app {

class ExitSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers; a failure leaves the default signal behaviour in place.
  explicit ExitSignals(commands::Context& context, QObject* parent = nullptr);
  ~ExitSignals() override;

  // Each version of the snapshot as it is made (LiveUpdates::snapshotVersion): while
  // ending, the session's end lets the application quit.
  void follow(const supervisor::SnapshotRef& version);

 private:
  void drain();
  void handle(int signal_number);
  void end_requested(int signal_number);
  void end_regardless(const char* why);

  commands::Context& context_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* deadline_ = nullptr;  // while ending: how long the session has to end
  std::uint64_t ending_from_ = 0;  // the snapshot's version when the ending began
};

}  // namespace zun::app
