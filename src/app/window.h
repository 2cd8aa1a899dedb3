#pragma once
// The application window, its web page and the rules that keep a running session
// alive: a close request while a session runs hides the window, an exit request is
// refused, and a reopen shows the window again.
#include <functional>

#include <QApplication>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>

class QWidget;

namespace zun::app {

// Answers true while the supervisor's phase is "running".
using SessionRunning = std::function<bool()>;

class ShellApplication : public QApplication {
  Q_OBJECT
 public:
  ShellApplication(int& argc, char** argv, SessionRunning running);

 signals:
  // An exit request was refused because a session runs.
  void exitRefused();
  // The system asked to show the application again (macOS: Dock click).
  void reopenRequested();
  // URLs that opened the application after launch (macOS).
  void urlsOpened(const QStringList& urls);

 protected:
  bool event(QEvent* event) override;

 private:
  SessionRunning running_;
};

// Close-request handler of the "main" window: hides instead of closing while a
// session runs; every other event passes through.
class CloseGuard : public QObject {
  Q_OBJECT
 public:
  CloseGuard(SessionRunning running, QObject* parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SessionRunning running_;
};

// Keeps the window on the front end: top-level navigation is allowed only within
// its own origin.
class ShellPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ShellPage(QWebEngineProfile* profile, QUrl home, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  // The page's own alert and confirm use the application's dialogs, titled with the
  // product name.
  void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
  bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;

 private:
  QUrl home_;
};

// The top-level widget with this object name, or null.
QWidget* find_window(const char* object_name);
// Shows and focuses the "main" window when no window is visible.
void reopen_main_window();

}  // namespace zun::app
