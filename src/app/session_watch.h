#pragma once
// Follows the supervisor's snapshot from the window's side: tells the desktop when a session
// ends while the window is hidden or in the background (shows the window instead when
// no notification can be shown), and releases the web page's
// renderer while the window is hidden during a session (the back end keeps working
// without it), bringing the page back when the window shows again.
#include <chrono>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "supervisor/state.h"

class QWebEnginePage;
class QWidget;

namespace zun::app {

class DesktopNotifier;

class SessionWatch : public QObject {
  Q_OBJECT
 public:
  // `release_after`: how long the window stays hidden before the page is released
  // (nothing: it is never released).
  SessionWatch(supervisor::SupervisorState& state, QWidget* window, QWebEnginePage* page, DesktopNotifier* notifier,
               std::optional<std::chrono::milliseconds> release_after, QObject* parent = nullptr);

  // Each version of the snapshot as it is made (LiveUpdates::snapshotVersion).
  void follow(const supervisor::SnapshotRef& version);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void release_page();

  supervisor::SupervisorState& state_;
  QPointer<QWidget> window_;
  QPointer<QWebEnginePage> page_;
  DesktopNotifier* notifier_;
  std::string phase_;
  QTimer release_timer_;
  std::optional<std::chrono::milliseconds> release_after_;
};

// Shows, raises and focuses the "main" window.
void show_main_window();

}  // namespace zun::app
