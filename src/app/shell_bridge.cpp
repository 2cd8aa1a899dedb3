/*
 * Turns the page's calls into commands, dialogs and desktop actions, and wraps the results as JSON
 * replies. Calls that finish at once return their reply; those that wait on the user or the worker
 * return nothing and answer later through a signal carrying the caller's request id. Links from
 * later launches take one of two paths, chosen by page_listening_: straight to the page as a
 * signal, or into a queue that the page empties when it starts listening.
 */
#include "app/shell_bridge.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/command_worker.h"
#include "app/session_watch.h"
#include "app/shell_core.h"
#include "support/platform.h"

namespace zun::app {
namespace {

using nlohmann::json;

// A null value gives {"ok":null}, a success with nothing to report. Invalid UTF-8 is replaced so
// that building a reply cannot throw over it.
QString reply_ok(const json& value) {
  json reply = {{"ok", value}};
  return QString::fromStdString(reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

QString reply_error(const std::string& message) {
  json reply = {{"error", message}};
  return QString::fromStdString(reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

// No URLs gives null, not an empty list; takePendingDeepLinks builds its own list because it
// answers [] in that case.
json url_list(const QStringList& urls) {
  if (urls.isEmpty()) return nullptr;
  json list = json::array();
  for (const auto& url : urls) list.push_back(url.toStdString());
  return list;
}

}  // namespace

// The box is returned unshown, so the caller connects to it first and then opens it. It blocks
// only its parent window.
QMessageBox* make_question_box(QWidget* parent, const QString& title, const QString& text, bool cancel_by_default) {
  auto* box = new QMessageBox(QMessageBox::Question, title.isEmpty() ? QString::fromLatin1(kProductName) : title,
                              text, QMessageBox::Ok | QMessageBox::Cancel, parent);
  box->setDefaultButton(cancel_by_default ? QMessageBox::Cancel : QMessageBox::Ok);
  box->setEscapeButton(QMessageBox::Cancel);
  box->setWindowModality(Qt::WindowModal);
  return box;
}

ShellBridge::ShellBridge(commands::Context& context, QStringList launch_links, QObject* parent)
    : QObject(parent),
      context_(context),
      worker_(new CommandWorker(context, this)),
      launch_links_(std::move(launch_links)) {
  // Worker replies leave through the same signal that invokeLater emits itself, so the page
  // handles both kinds alike.
  connect(worker_, &CommandWorker::answered, this, &ShellBridge::commandAnswered);
}

QStringList ShellBridge::commandsAnsweredLater() const {
  QStringList names;
  // The name is passed with its length because a string view need not end in a null character.
  for (const auto name : commands::commands_run_beside_the_window())
    names << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  return names;
}

QString ShellBridge::invoke(const QString& name, const QString& argsJson) {
  return QString::fromStdString(answer_invoke(name.toStdString(), argsJson.toStdString(), context_));
}

void ShellBridge::invokeLater(const QString& name, const QString& argsJson, int requestId) {
  const auto command = name.toStdString();
  if (runs_beside_the_window(command)) {
    worker_->start(command, argsJson.toStdString(), requestId);
  } else {
    // Here the command runs to its end and the signal is emitted before invokeLater returns,
    // unlike on the worker's path.
    emit commandAnswered(requestId, invoke(name, argsJson));
  }
}

QString ShellBridge::openUrl(const QString& url) {
  const auto text = url.toStdString();
  // Two checks must both pass: one on the raw text, then one on what QUrl made of it, since the
  // parsed form is what gets opened. QUrl gives the scheme in lower case, so "HTTPS" compares
  // equal below.
  if (auto refusal = opener_refusal(text)) return reply_error(*refusal);
  const QUrl parsed(url);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || parsed.host().isEmpty())
    return reply_error("Refused to open \"" + text + "\": it is not a valid https:// URL.");
  if (!QDesktopServices::openUrl(parsed))
    return reply_error("Could not open \"" + text + "\" in the default browser.");
  return reply_ok(nullptr);
}

void ShellBridge::pickFolder(const QString& title, int requestId) { pickFolderIn(title, {}, requestId); }

void ShellBridge::pickFolderIn(const QString& title, const QString& folder, int requestId) {
  // Open only, folders only, one choice; never in the process's working folder.
  const auto start = folder_dialog_start(folder.toStdString(), QDir::homePath().toStdString());
  auto* dialog = new QFileDialog(dialog_parent_, title, QString::fromStdString(start.string()));
  // Nothing else keeps the dialog, so it deletes itself once closed; the handler below reads the
  // choice while it still exists.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  // Emitted on acceptance and on cancelling alike, so the request is answered either way. A
  // cancelled or empty choice is a success with null, not an error.
  connect(dialog, &QDialog::finished, this, [this, dialog, requestId](int result) {
    const auto chosen = dialog->selectedFiles();
    if (result != QDialog::Accepted || chosen.isEmpty() || chosen.front().isEmpty()) {
      emit folderPicked(requestId, reply_ok(nullptr));
    } else {
      emit folderPicked(requestId, reply_ok(chosen.front().toStdString()));
    }
  });
  dialog->open();
}

QString ShellBridge::revealPath(const QString& path) {
  const auto data = platform::data_folder();
  if (!data) return reply_error(data.error());
  // Opens the folder that reveal_folder settled on, not the path the page sent, so a refused or
  // missing path never reaches the file manager.
  const auto folder = reveal_folder(*data, path.toStdString());
  if (!folder) return reply_error(folder.error());
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder->string()))))
    return reply_error("Could not open the file manager at \"" + folder->string() + "\".");
  return reply_ok(nullptr);
}

void ShellBridge::confirm(const QString& title, const QString& text, int requestId) {
  ask(title, text, requestId, false);
}

void ShellBridge::confirmDiscard(const QString& title, const QString& text, int requestId) {
  ask(title, text, requestId, true);
}

void ShellBridge::ask(const QString& title, const QString& text, int requestId, bool cancel_by_default) {
  auto* dialog = make_question_box(dialog_parent_, title, text, cancel_by_default);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::finished, this, [this, dialog, requestId](int) {
    // Compares the button itself, so Escape or closing the dialog counts as a no.
    const bool yes = dialog->clickedButton() == dialog->button(QMessageBox::Ok);
    emit confirmAnswered(requestId, reply_ok(yes));
  });
  dialog->open();
}

// The launch links are not used up: a reloaded page gets the same answer, whereas pending links
// are handed out once.
QString ShellBridge::currentDeepLinks() { return reply_ok(url_list(launch_links_)); }

QString ShellBridge::takePendingDeepLinks() {
  // From here on deliver_deep_links emits links instead of queueing them. The exchange below
  // empties the queue as it reads it, so a second call returns [] unless more were queued after a
  // page_reset().
  page_listening_ = true;
  const auto pending = std::exchange(pending_links_, {});
  json list = json::array();
  for (const auto& url : pending) list.push_back(url.toStdString());
  return reply_ok(list);
}

void ShellBridge::deliver_deep_links(const QStringList& urls) {
  if (urls.isEmpty()) return;
  // One such URL in the batch is enough to bring the window forward; the whole batch is then
  // delivered together.
  if (std::any_of(urls.begin(), urls.end(), [](const QString& url) { return shows_window_for(url.toStdString()); }))
    show_main_window();
  if (page_listening_) {
    emit deepLinksOpened(urls);
  } else {
    // Appending keeps links from several launches in the order they came.
    pending_links_ += urls;
  }
}

// Links already queued stay; delivery resumes when the next page calls takePendingDeepLinks.
void ShellBridge::page_reset() { page_listening_ = false; }

}  // namespace zun::app
