#pragma once
// Runs commands that wait on other programs on threads of their own, so the window
// keeps painting and answering while they run. Each answer comes back on the
// worker's own thread through `answered`. When the worker goes, the commands still
// running are cancelled (their programs ended) and waited for a few seconds.
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "commands/commands.h"

namespace zun::app {

class CommandWorker : public QObject {
  Q_OBJECT
 public:
  explicit CommandWorker(const commands::Context& context, QObject* parent = nullptr);
  ~CommandWorker() override;

  // Starts `name` with the JSON argument text on a thread of its own and returns at
  // once; the reply text ({"ok":…} / {"error":…}) arrives through `answered`.
  void start(const std::string& name, const std::string& args_json, int request_id);

 signals:
  void answered(int requestId, const QString& reply);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  commands::Context context_;
};

}  // namespace zun::app
