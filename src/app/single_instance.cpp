/*
 * Decides whether a launch becomes the running instance or hands its request over. claim_instance
 * takes a lock, tries to deliver the request and, if no connection is made, starts a server while
 * still holding the lock. On the receiving side the server checks the peer's user, gathers bytes
 * up to a newline, decodes them, replies and then signals the application. The sender takes only
 * that exact reply as success.
 */
#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QVariant>

namespace zun::app {
namespace {

constexpr int kWaitMs = 10'000;

// Only processes of this user may talk to the running instance.
bool peer_is_this_user(QLocalSocket* socket) {
  const auto fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0) return false;
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == geteuid();
#else
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == geteuid();
#endif
}

// Hands the request to the instance listening on `path`. Answers false when nothing
// listens there; an error when something listens but the hand-over failed.
Result<bool> deliver(const QString& path, const InstanceRequest& request) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kWaitMs)) return false;
  const auto message = QByteArray::fromStdString(encode_instance_request(request));
  socket.write(message);
  QByteArray answer;
  while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kWaitMs)) {
  }
  while (!answer.contains('\n')) {
    // A timeout or a closed connection ends the wait. The answer then lacks its newline, does not
    // match, and the hand-over is reported as failed.
    if (!socket.waitForReadyRead(kWaitMs)) break;
    answer += socket.readAll();
  }
  if (answer == kInstanceAcknowledgement) return true;
  return fail("The running zun.velto did not accept the request: " + socket.errorString().toStdString());
}

}  // namespace

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept_connections);
}

InstanceServer::~InstanceServer() { server_->close(); }

Status InstanceServer::listen(const QString& path) {
  // A socket file left by a crash would make listen fail, but removing the file of a live instance
  // would cut that one off, so the caller must first find that nothing answers.
  QLocalServer::removeServer(path);
  if (!server_->listen(path))
    return fail("Could not listen on " + path.toStdString() + ": " + server_->errorString().toStdString());
  return {};
}

void InstanceServer::accept_connections() {
  while (auto* socket = server_->nextPendingConnection()) {
    // Connected before the user check, so that a refused socket is deleted too once abort
    // disconnects it.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peer_is_this_user(socket)) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_request(socket); });
    // Bytes that arrived before readyRead was connected may raise no further signal, so they are
    // read here.
    if (socket->bytesAvailable() > 0) read_request(socket);
  }
}

void InstanceServer::read_request(QLocalSocket* socket) {
  auto buffer = socket->property("zunBuffer").toByteArray();
  buffer += socket->readAll();
  if (static_cast<std::size_t>(buffer.size()) > kMaxInstanceMessage) {
    socket->abort();
    return;
  }
  // A request can arrive in pieces, so the text so far is kept on the socket itself, which gives
  // each connection its own buffer.
  if (!buffer.contains('\n')) {
    socket->setProperty("zunBuffer", buffer);
    return;
  }
  socket->setProperty("zunBuffer", QByteArray());
  const auto request = decode_instance_request(std::string_view(buffer.constData(), buffer.size()));
  if (!request) {
    socket->abort();
    return;
  }
  socket->write(kInstanceAcknowledgement);
  socket->disconnectFromServer();
  if (request->urls.empty()) {
    emit reopenRequested();
  } else {
    QStringList urls;
    for (const auto& url : request->urls) urls << QString::fromStdString(url);
    emit urlsReceived(urls);
  }
}

Result<InstanceClaim> claim_instance(const std::filesystem::path& socket_path, const InstanceRequest& request) {
  std::error_code ignored;
  std::filesystem::create_directories(socket_path.parent_path(), ignored);
  const auto path = QString::fromStdString(socket_path.string());

  // Two launches at the same moment must not both decide to be the running one.
  QLockFile lock(path + ".lock");
  if (!lock.lock()) {
    const char* reason = lock.error() == QLockFile::PermissionError ? "permission denied" : "the lock is unusable";
    return fail("Could not lock " + socket_path.string() + ".lock: " + reason + ".");
  }

  auto delivered = deliver(path, request);
  // Something answered but did not accept the request, so its socket must not be replaced.
  if (!delivered) return fail(delivered.error());
  if (*delivered) return InstanceClaim{};

  // Nothing answers: a socket file left there belongs to an instance that ended.
  auto server = std::make_unique<InstanceServer>();
  if (auto listening = server->listen(path); !listening) return fail(listening.error());
  // The lock is released on return, when the server already listens, so a launch waiting for it
  // can connect.
  return InstanceClaim{std::move(server)};
}

}  // namespace zun::app
