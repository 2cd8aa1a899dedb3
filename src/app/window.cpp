/*
 * Intercepts quit, close and navigation requests before Qt acts on them. A close during a session
 * only hides the window, which therefore still exists for reopen_main_window to find and show,
 * while a quit is ignored and announced by a signal. The application and the close guard ask their
 * callback at the moment of the event, so it must be set and stay callable as long as they live.
 */
#include "app/window.h"

#include <QCloseEvent>
#include <QFileOpenEvent>
#include <QMessageBox>
#include <QWebEngineView>
#include <QWidget>

#include <memory>

#include "app/shell_bridge.h"
#include "app/shell_core.h"

namespace zun::app {

ShellApplication::ShellApplication(int& argc, char** argv, SessionRunning running)
    : QApplication(argc, argv), running_(std::move(running)) {}

bool ShellApplication::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::Quit:
      // Every exit request (menu, QCoreApplication::quit, signals, last window
      // closed) arrives here before any window is closed.
      if (running_()) {
        event->ignore();
        emit exitRefused();
        return true;
      }
      break;
#ifdef __APPLE__
    case QEvent::ApplicationActivate:
      emit reopenRequested();
      break;
    case QEvent::FileOpen: {
      const auto url = static_cast<QFileOpenEvent*>(event)->url();
      // The readable form is enough for the scheme test, while the fully encoded one is passed on
      // so that escaped characters survive.
      if (is_deep_link(url.toString().toStdString())) {
        emit urlsOpened(QStringList{url.toString(QUrl::FullyEncoded)});
        return true;
      }
      break;
    }
#endif
    default:
      break;
  }
  return QApplication::event(event);
}

CloseGuard::CloseGuard(SessionRunning running, QObject* parent) : QObject(parent), running_(std::move(running)) {}

bool CloseGuard::eventFilter(QObject* watched, QEvent* event) {
  // The type is tested first, so the callback is not run for the many other events that pass
  // through.
  if (event->type() != QEvent::Close || !running_()) return QObject::eventFilter(watched, event);
  event->ignore();
  if (auto* window = qobject_cast<QWidget*>(watched)) window->hide();
  return true;
}

ShellPage::ShellPage(QWebEngineProfile* profile, QUrl home, QObject* parent)
    : QWebEnginePage(profile, parent), home_(std::move(home)) {}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  if (!isMainFrame) return true;  // sub-frames are bound by the page's own policy
  // Paths are not compared. QUrl gives port -1 when none is written, so a URL that adds a port
  // differs from a home without one.
  return url.scheme() == home_.scheme() && url.host() == home_.host() && url.port() == home_.port();
}

// The page's alert and confirm block its renderer until answered, so a modal loop
// here is what the engine expects (its own default dialogs do the same).
void ShellPage::javaScriptAlert(const QUrl&, const QString& msg) {
  QMessageBox box(QMessageBox::Information, QString::fromLatin1(kProductName), msg, QMessageBox::Ok,
                  QWebEngineView::forPage(this));
  box.exec();
}

bool ShellPage::javaScriptConfirm(const QUrl&, const QString& msg) {
  std::unique_ptr<QMessageBox> box(make_question_box(QWebEngineView::forPage(this), {}, msg));
  box->setWindowModality(Qt::ApplicationModal);
  // Closing the box in any way other than OK answers false to the page.
  return box->exec() == QMessageBox::Ok;
}

QWidget* find_window(const char* object_name) {
  for (auto* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String(object_name)) return widget;
  }
  return nullptr;
}

void reopen_main_window() {
  for (auto* widget : QApplication::topLevelWidgets()) {
    // Any visible top-level widget, a dialog included, is enough to leave things as they are.
    if (widget->isVisible()) return;
  }
  if (auto* window = find_window("main")) {
    window->show();
    window->raise();
    window->activateWindow();
  }
}

}  // namespace zun::app
