#pragma once
// One running zun.velto per user and data folder. The first launch listens on a
// private local socket; a later launch hands its deep-link URLs (or a reopen request)
// to it and ends.
#include <filesystem>
#include <memory>
#include <string>

#include <QObject>
#include <QStringList>

#include "app/shell_core.h"
#include "support/result.h"

class QLocalServer;
class QLocalSocket;

namespace zun::app {

class InstanceServer : public QObject {
  Q_OBJECT
 public:
  explicit InstanceServer(QObject* parent = nullptr);
  ~InstanceServer() override;

  // Listens on `path`, replacing a socket file that nothing answers on.
  Status listen(const QString& path);

 signals:
  void urlsReceived(const QStringList& urls);
  void reopenRequested();

 private:
  void accept_connections();
  void read_request(QLocalSocket* socket);

  QLocalServer* server_ = nullptr;
};

struct InstanceClaim {
  // Set when this process is the running instance; empty when the request was
  // delivered to another one.
  std::unique_ptr<InstanceServer> server;
};

// Becomes the running instance for `socket_path`, or delivers `request` to the one
// already running. Fails when neither is possible.
Result<InstanceClaim> claim_instance(const std::filesystem::path& socket_path, const InstanceRequest& request);

}  // namespace zun::app
