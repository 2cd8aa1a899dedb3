/*
 * Answers the page's requests for embedded front-end files. A request passes the method, host and
 * path checks in turn, then its file is read whole from the resources and sent with a type chosen
 * by extension. HTML gains the content security policy on the way out.
 */
#include "app/asset_scheme.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app/shell_core.h"

namespace zun::app {

void register_asset_scheme() {
  QWebEngineUrlScheme scheme(kAssetScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const auto url = job->requestUrl();
  if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.host() != QLatin1String(kAssetHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The path is decoded before it is checked, so an escaped "%2e%2e" is seen as ".." and refused.
  const auto path = asset_path(url.path(QUrl::FullyDecoded).toStdString());
  if (!path) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const auto resource = QString::fromLatin1(kAssetRoot) + QString::fromStdString(*path);
  QFile file(resource);
  if (QFileInfo(resource).isDir() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = file.readAll();
  const auto type = asset_content_type(*path);
  if (type.starts_with("text/html")) {
    bytes = QByteArray::fromStdString(with_content_security_policy(std::string_view(bytes.constData(), bytes.size())));
  }
  // As a child of the job, the buffer lives until the job is destroyed; the engine reads it after
  // this method has returned.
  auto* body = new QBuffer(job);
  body->setData(bytes);
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(type), body);
}

}  // namespace zun::app
