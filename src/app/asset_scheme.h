#pragma once
// Serves the front-end files built into the executable at zun-velto://app/.
#include <QWebEngineUrlSchemeHandler>

namespace zun::app {

// Registers the scheme with the web engine; must run before the application object
// is created.
void register_asset_scheme();

// Resource folder holding the built front end.
inline constexpr const char* kAssetRoot = ":/web/";

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace zun::app
