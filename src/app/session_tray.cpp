/*
 * Keeps a tray icon in step with the session. Each update() reads the current snapshot, hides the
 * icon unless the phase is running, and otherwise creates it if needed and refreshes its tooltip.
 * Where there is no tray, the event filter on the window prints a hint to standard error instead,
 * once per object.
 */
#include "app/session_tray.h"

#include <cstdio>

#include <QAction>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "app/session_watch.h"
#include "app/shell_core.h"
#include "supervisor/session_control.h"

namespace zun::app {

SessionTray::SessionTray(commands::Context& context, QWidget* window, QObject* parent)
    : QObject(parent), context_(context), window_(window) {
  window->installEventFilter(this);
}

QSystemTrayIcon* SessionTray::tray_icon() {
  // Returns the icon already made, or null while there is no tray; since null is not remembered as
  // final, a tray that appears later is picked up by the next update().
  if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return tray_;
  QIcon icon = QIcon::fromTheme(QString::fromLatin1(kIdentifier), QIcon(QStringLiteral(":/icons/logo.png")));
  tray_ = new QSystemTrayIcon(icon, this);
  // The window is the menu's parent because setContextMenu does not take ownership.
  auto* menu = new QMenu(window_);
  connect(menu->addAction(QStringLiteral("Show window")), &QAction::triggered, this, [] { show_main_window(); });
  connect(menu->addAction(QStringLiteral("Stop after this issue")), &QAction::triggered, this, [this] {
    (void)commands::dispatch("stop_zun_supervisor", nlohmann::json{{"when", "after-issue"}}, context_);
    // Refreshes the tooltip at once, so that it can show the stop request without waiting for the
    // next change.
    update();
  });
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [](QSystemTrayIcon::ActivationReason reason) {
    // A right click arrives with the reason Context and is left to the menu.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show_main_window();
  });
  return tray_;
}

void SessionTray::update() {
  const auto snapshot = context_.state.inspect();
  const bool running = snapshot->phase == "running";
  if (!running) {
    // Hidden, not deleted: the same icon and menu serve the next session.
    if (tray_) tray_->hide();
    return;
  }
  auto* tray = tray_icon();
  if (!tray) return;
  const auto control = context_.state.control();
  // There may be no control object even in the running phase, so it is tested before use.
  const bool stopping = control && control->stop_request() != supervisor::StopRequest::None;
  tray->setToolTip(QString::fromStdString(tray_tooltip(*snapshot, stopping)));
  tray->show();
}

bool SessionTray::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Hide && !hint_printed_ &&
      context_.state.inspect()->phase == "running" && !QSystemTrayIcon::isSystemTrayAvailable()) {
    hint_printed_ = true;
    std::fprintf(stderr, "%s\n", kHiddenWindowHint);
    std::fflush(stderr);
  }
  // The event is only observed; passing it on lets the window handle its own hiding.
  return QObject::eventFilter(watched, event);
}

}  // namespace zun::app
