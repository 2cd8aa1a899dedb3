#pragma once
// A way back to a window hidden during a session where there is no Dock: a tray icon
// while a session runs (its state as the tooltip; "Show window", "Stop after this
// issue"), or, on a desktop without a tray, one line to the terminal that started
// the app, the first time the window hides during a session.
#include <QObject>
#include <QPointer>

#include "commands/commands.h"

class QSystemTrayIcon;
class QWidget;

namespace zun::app {

class SessionTray : public QObject {
  Q_OBJECT
 public:
  SessionTray(commands::Context& context, QWidget* window, QObject* parent = nullptr);

  // Shows the session's state (the icon while one runs, its tooltip); called on each
  // change of the snapshot or of the session's progress (LiveUpdates).
  void update();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QSystemTrayIcon* tray_icon();

  commands::Context& context_;
  QPointer<QWidget> window_;
  QSystemTrayIcon* tray_ = nullptr;  // made when first needed, on a desktop with a tray
  bool hint_printed_ = false;
};

}  // namespace zun::app
