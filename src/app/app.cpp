#include "app/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "app/asset_scheme.h"
#include "app/exit_signals.h"
#include "app/live_updates.h"
#include "app/notifier.h"
#include "app/session_tray.h"
#include "app/session_watch.h"
#include "app/shell_bridge.h"
#include "app/shell_core.h"
#include "app/single_instance.h"
#include "app/window.h"
#include "commands/commands.h"
#include "supervisor/state.h"
#include "support/platform.h"

namespace zun::app {
namespace {

constexpr std::chrono::milliseconds kHiddenPageReleaseDelay{30'000};
// Changes closer together than this reach the page together.
constexpr std::chrono::milliseconds kGatherChanges{150};

int fatal(const std::string& description) {
  std::fprintf(stderr, "%s: %s\n", kBuildFailure, description.c_str());
  return 1;
}

bool dev_server_requested() {
  const auto value = qEnvironmentVariable("ZUN_VELTO_DEV_SERVER");
  return !value.isEmpty() && value != QLatin1String("0");
}

// Where the running instance's socket lives: the per-user runtime folder when there
// is one, else the temporary folder (the socket's name is per data folder either way).
std::filesystem::path runtime_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return runtime;
  return QDir::tempPath().toStdString();
}

std::filesystem::path instance_key_folder() {
  if (auto data = platform::data_folder()) return *data;
  return {};
}

// How long the window stays hidden during a session before the page's renderer is
// released: 30 s, so that a quick look away does not cost a reload. Tests and
// benchmarks set ZUN_VELTO_RELEASE_HIDDEN_PAGE_MS (milliseconds; "off": never).
std::optional<std::chrono::milliseconds> hidden_page_release_delay() {
  const auto text = qEnvironmentVariable("ZUN_VELTO_RELEASE_HIDDEN_PAGE_MS");
  if (text == QLatin1String("off")) return std::nullopt;
  bool ok = false;
  const auto value = text.toLongLong(&ok);
  if (ok && value >= 0) return std::chrono::milliseconds(value);
  return kHiddenPageReleaseDelay;
}

Result<QString> read_resource(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return fail("the resource " + name.toStdString() + " is missing");
  return QString::fromUtf8(file.readAll());
}

void set_application_identity() {
  QCoreApplication::setApplicationName(kProductName);
  QCoreApplication::setApplicationVersion(kVersion);
  QCoreApplication::setOrganizationDomain("zun.velto");
  QGuiApplication::setDesktopFileName(kIdentifier);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  register_asset_scheme();
}

// The deep links among the command line's arguments; --help and --version answer here
// and end the process.
std::vector<std::string> launch_links_from_command_line() {
  QCommandLineParser parser;
  parser.setApplicationDescription(kDescription);
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument("url", "zunvelto:// link to open", "[url...]");
  // Unknown options are left to the web engine (its own switches pass through here).
  parser.parse(QCoreApplication::arguments());
  if (parser.isSet("help")) parser.showHelp(0);
  if (parser.isSet("version")) parser.showVersion();
  std::vector<std::string> positional;
  for (const auto& argument : parser.positionalArguments()) positional.push_back(argument.toStdString());
  return deep_links_in(positional);
}

// Deep links from later launches and from the system reach the bridge; reopen requests
// and refused exits reach the application.
void connect_launches(ShellApplication& application, InstanceServer* instance, ShellBridge* bridge) {
  QObject::connect(instance, &InstanceServer::urlsReceived, bridge, &ShellBridge::deliver_deep_links);
  QObject::connect(&application, &ShellApplication::urlsOpened, bridge, &ShellBridge::deliver_deep_links);
  QObject::connect(instance, &InstanceServer::reopenRequested, &application, reopen_main_window);
  QObject::connect(&application, &ShellApplication::reopenRequested, &application, reopen_main_window);
  QObject::connect(&application, &ShellApplication::exitRefused, [] {
    std::fputs("zun.velto: a ZUN session is running; the exit request was refused.\n", stderr);
    std::fflush(stderr);
  });
}

// A script run in the page's main frame when each document is created.
QWebEngineScript document_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// The page in `view`: the web channel client first, the policy for the development
// server's pages (which carry none of their own), and the bridge as "shell".
ShellPage* make_page(QWebEngineProfile* profile, QWebEngineView* view, const QUrl& home, bool dev,
                     const QString& channel_script, ShellBridge* bridge) {
  auto* page = new ShellPage(profile, home, view);
  page->scripts().insert(document_script("qwebchannel", channel_script));
  if (dev)
    page->scripts().insert(document_script("content-security-policy",
                                           QString::fromStdString(content_security_policy_script())));
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("shell"), bridge);
  page->setWebChannel(channel);
  QObject::connect(page, &QWebEnginePage::loadStarted, bridge, &ShellBridge::page_reset);
  QObject::connect(page, &QWebEnginePage::lifecycleStateChanged, bridge, [bridge](QWebEnginePage::LifecycleState now) {
    if (now == QWebEnginePage::LifecycleState::Discarded) bridge->page_reset();
  });
  return page;
}

}  // namespace

int run(int argc, char** argv) {
  // The one piece of shared back-end state, idle, before anything else.
  supervisor::SupervisorState state;
  const SessionRunning running = [&state] { return state.inspect()->phase == "running"; };
  set_application_identity();
  ShellApplication application(argc, argv, running);

  // Deep links: the URLs given at launch, and one running instance per user.
  const auto launch_links = launch_links_from_command_line();
  auto claim = claim_instance(instance_socket_path(runtime_folder(), instance_key_folder()),
                              InstanceRequest{launch_links});
  if (!claim) return fatal(claim.error());
  if (!claim->server) return 0;  // handed to the running instance
  std::unique_ptr<InstanceServer> instance = std::move(claim->server);

  // Folder picker, https-only opener and the command dispatcher: all reach the page
  // through the one bridge object. It lives on the heap because the channel lets the
  // page call deleteLater on it.
  auto context = commands::default_context(state);
  QStringList links;
  for (const auto& url : launch_links) links << QString::fromStdString(url);
  auto* bridge = new ShellBridge(context, links, &application);
  const QPointer<ShellBridge> bridge_alive(bridge);
  connect_launches(application, instance.get(), bridge);
  ExitSignals exit_signals(context);

  // Build: the window with its web view, loading the front end.
  const bool dev = dev_server_requested();
  const QUrl home = dev ? QUrl(kDevServerUrl) : QUrl(QString::fromLatin1(kAppOrigin) + "/index.html");
  if (!dev && !QFile::exists(QString::fromLatin1(kAssetRoot) + "index.html"))
    return fatal("the front-end files are not built into this executable (index.html is missing)");
  auto channel_script = read_resource(":/qtwebchannel/qwebchannel.js");
  if (!channel_script) return fatal(channel_script.error());

  QMainWindow window;
  window.setObjectName("main");
  window.setWindowTitle(kProductName);
  window.resize(780, 760);
  window.setMinimumSize(620, 560);

  auto* profile = new QWebEngineProfile(QStringLiteral("zun.velto"), &window);
  auto* scheme_handler = new AssetSchemeHandler(profile);
  profile->installUrlSchemeHandler(kAssetScheme, scheme_handler);

  auto* view = new QWebEngineView(&window);
  auto* page = make_page(profile, view, home, dev, *channel_script, bridge);
  view->setPage(page);
  window.setCentralWidget(view);
  bridge->set_dialog_parent(&window);

  // Setup, once the window exists: the close-request handler goes on the window
  // labelled "main".
  if (auto* main_window = find_window("main")) main_window->installEventFilter(new CloseGuard(running, main_window));

  // The desktop notification at a session's end, and the page's renderer released
  // while the window is hidden during a session.
  auto* notifier = new DesktopNotifier(&window);
  auto* watch = new SessionWatch(state, &window, page, notifier, hidden_page_release_delay(), &window);
  // The back end's changes, told to the watch and the page as they happen.
  auto* updates = new LiveUpdates(state, kGatherChanges, &window);
  QObject::connect(updates, &LiveUpdates::snapshotVersion, watch, &SessionWatch::follow);
  QObject::connect(updates, &LiveUpdates::snapshotVersion, &exit_signals, &ExitSignals::follow);
  QObject::connect(updates, &LiveUpdates::snapshotChanged, bridge, &ShellBridge::supervisorChanged);
  QObject::connect(updates, &LiveUpdates::progressChanged, bridge, &ShellBridge::progressChanged);
#ifndef __APPLE__
  // Without a Dock, the way back to the window hidden during a session: a tray icon,
  // or a line to the terminal.
  auto* tray = new SessionTray(context, &window, &window);
  QObject::connect(updates, &LiveUpdates::snapshotChanged, tray, &SessionTray::update);
  QObject::connect(updates, &LiveUpdates::progressChanged, tray, &SessionTray::update);
#endif

  page->load(home);
  window.show();
  const int status = application.exec();
  // The page must go before its profile, and both before the application object.
  view->setPage(nullptr);
  delete page;
  delete bridge_alive.data();
  return status;
}

}  // namespace zun::app
