#pragma once
// The one object the page reaches through the web channel: named commands, the
// folder picker, the https-only URL opener, the deep links that opened the app, and the
// news that the supervisor or the running session changed.
// Every reply is JSON text: {"ok":<value>} or {"error":"<text>"}.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "commands/commands.h"

class QMessageBox;

namespace zun::app {

class CommandWorker;

// An OK/Cancel question in a dialog titled `title` (the product name when empty); OK
// is the default button (Cancel when `cancel_by_default`), Escape cancels.
QMessageBox* make_question_box(QWidget* parent, const QString& title, const QString& text,
                               bool cancel_by_default = false);

class ShellBridge : public QObject {
  Q_OBJECT
  // The commands the page sends through invokeLater, as the command table says: the
  // page reads them once, when it connects.
  Q_PROPERTY(QStringList commandsAnsweredLater READ commandsAnsweredLater CONSTANT)
 public:
  ShellBridge(commands::Context& context, QStringList launch_links, QObject* parent = nullptr);

  // The window the folder picker belongs to.
  void set_dialog_parent(QWidget* parent) { dialog_parent_ = parent; }

  QStringList commandsAnsweredLater() const;

  // Runs one command to its end on the calling (main) thread.
  Q_INVOKABLE QString invoke(const QString& name, const QString& argsJson);
  // Runs one command and returns at once; the reply comes through commandAnswered
  // with the same request id. Commands that wait on other programs (check_agent) run
  // on a thread of their own, so the window keeps painting; any other runs here.
  Q_INVOKABLE void invokeLater(const QString& name, const QString& argsJson, int requestId);
  // Opens an https:// URL in the default browser; anything else is refused.
  Q_INVOKABLE QString openUrl(const QString& url);
  // Opens the folder picker and returns at once; the answer comes later through
  // folderPicked with the same request id: one chosen folder, or null when cancelled.
  // (A picker run inside this call would stall the web engine until it closed.)
  Q_INVOKABLE void pickFolder(const QString& title, int requestId);
  // The same, opening in `folder` when it is an existing folder, else in the home
  // folder.
  Q_INVOKABLE void pickFolderIn(const QString& title, const QString& folder, int requestId);
  // Opens the system file manager at a folder inside the data folder's worktrees/ or
  // logs/ (a file: at its folder); anything else is refused.
  Q_INVOKABLE QString revealPath(const QString& path);
  // Asks the yes/no question `text` in a dialog titled `title` (the product name when
  // empty) and returns at once; the answer comes through confirmAnswered with the same
  // request id: {"ok":true} for OK, {"ok":false} for Cancel.
  Q_INVOKABLE void confirm(const QString& title, const QString& text, int requestId);
  // The same for a question whose OK discards something (a worktree that holds work):
  // Cancel is the default button, so Enter keeps it.
  Q_INVOKABLE void confirmDiscard(const QString& title, const QString& text, int requestId);
  // The deep-link URL(s) given at launch; null when there were none.
  Q_INVOKABLE QString currentDeepLinks();
  // Starts live delivery of deep links to this page and answers those that arrived
  // while no page was listening.
  Q_INVOKABLE QString takePendingDeepLinks();

  // A later launch brought these URLs; a sign-in callback also brings the window
  // forward.
  void deliver_deep_links(const QStringList& urls);
  // The page is being replaced or its renderer released: hold deep links until the
  // next one listens.
  void page_reset();

 signals:
  void deepLinksOpened(const QStringList& urls);
  void folderPicked(int requestId, const QString& reply);
  void confirmAnswered(int requestId, const QString& reply);
  void commandAnswered(int requestId, const QString& reply);
  // The supervisor's snapshot changed: inspect_zun_supervisor answers something new.
  void supervisorChanged();
  // The running session's progress, or its agent's log, changed: inspect_zun_progress
  // (or the log) answers something new.
  void progressChanged();

 private:
  void ask(const QString& title, const QString& text, int requestId, bool cancel_by_default);

  commands::Context& context_;
  CommandWorker* worker_;
  QStringList launch_links_;
  QStringList pending_links_;
  bool page_listening_ = false;
  QPointer<QWidget> dialog_parent_;
};

}  // namespace zun::app
