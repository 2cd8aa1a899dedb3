#pragma once
// What changes in the back end, told on the main thread as it happens: every version
// of the supervisor's snapshot, in order, and (gathered over a short moment, so that
// a burst of changes is told once) that the snapshot or a session's progress changed,
// for the page. Nothing here polls: a thread waits on the snapshot's feed, and the
// sessions' progress tells its own changes.
#include <chrono>
#include <memory>
#include <thread>

#include <QObject>
#include <QTimer>

#include "supervisor/state.h"

namespace zun::app {

class LiveUpdates : public QObject {
  Q_OBJECT
 public:
  // `gather`: how long after a first change the page is told (the changes in between
  // are told with it). Installs the progress listener on `state`: made before any
  // session starts, and outlived by `state`.
  LiveUpdates(supervisor::SupervisorState& state, std::chrono::milliseconds gather, QObject* parent = nullptr);
  ~LiveUpdates() override;

 signals:
  // Every version of the snapshot from the construction on, in order, each once.
  void snapshotVersion(const supervisor::SnapshotRef& version);
  // For the page: the snapshot changed since the last time this was told.
  void snapshotChanged();
  // For the page: a session's progress (or the log of its running agent) changed.
  void progressChanged();

 private:
  struct Shared;
  void take_version(const supervisor::SnapshotRef& version);
  void take_progress();
  void tell_page();

  supervisor::SupervisorState& state_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<supervisor::SnapshotFeed> feed_;
  std::thread reader_;
  QTimer gather_;
  bool snapshot_changed_ = false;
  bool progress_changed_ = false;
};

}  // namespace zun::app
