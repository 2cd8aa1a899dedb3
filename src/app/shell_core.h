#pragma once
// The window-free half of the desktop shell: how a command call from the page is
// answered, which URLs the opener and the deep-link facility accept, the messages a
// second launch sends to the running instance, and how the embedded front-end files
// are served. Kept apart from the widgets so it can be tested without a display.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "supervisor/snapshot.h"
#include "support/result.h"

namespace zun::app {

// ---- Identity --------------------------------------------------------------
inline constexpr const char* kProductName = "zun.velto";
// The project version CMake gives (as it gives the command-line companion).
inline constexpr const char* kVersion = ZUN_VERSION;
inline constexpr const char* kIdentifier = "velto.zun.desktop";
inline constexpr const char* kDescription = "zun.velto local ZUN queue runner";
inline constexpr const char* kBuildFailure = "error while building zun.velto desktop";

// ---- Front-end origin ------------------------------------------------------
// The embedded files are served at zun-velto://app/..., which is the page's origin.
inline constexpr const char* kAssetScheme = "zun-velto";
inline constexpr const char* kAssetHost = "app";
inline constexpr const char* kAppOrigin = "zun-velto://app";
inline constexpr const char* kDevServerUrl = "http://localhost:1420/";
inline constexpr const char* kDevServerOrigin = "http://localhost:1420";

// The policy every served HTML document carries (as a meta element, the first child
// of <head>). The page reaches the back end through the web channel, which is not a
// network connection, so connect-src only lists the service, sign-in and loopback.
std::string content_security_policy();
// `html` with the policy's meta element inserted right after the opening <head> tag
// (or in front of everything when the document has none).
std::string with_content_security_policy(std::string_view html);
// A script, run at document creation, that gives a page served by the development
// server the same policy: it puts the meta element first into <head> as soon as the
// parser has made one, before any of the page's own scripts can run.
std::string content_security_policy_script();

// The resource path under the embedded root for a request path: "/" is
// "index.html"; empty segments and "." are dropped; ".." or a backslash refuse.
std::optional<std::string> asset_path(std::string_view url_path);
// MIME type by file extension; unknown extensions are application/octet-stream.
std::string asset_content_type(std::string_view path);

// ---- Command surface -------------------------------------------------------
// Runs one command call from the page to its end and answers the reply text:
//   {"ok":<result>}    the command succeeded
//   {"error":"<text>"} the command failed, or was rejected before anything ran
// `args_json` is the JSON text of the argument object; empty text means no arguments.
// Only the commands the table exposes to the page are answered; any other is refused
// as unknown.
std::string answer_invoke(std::string_view name, std::string_view args_json, commands::Context& context);
// Whether a command runs on a thread of its own when the page asks for it so, as the
// command table says.
bool runs_beside_the_window(std::string_view name);

// ---- URL opener ------------------------------------------------------------
// Only https:// URLs are opened in the default browser. Answers the refusal text, or
// nothing when the URL may be opened.
std::optional<std::string> opener_refusal(std::string_view url);

// ---- Revealing files -------------------------------------------------------
// The folder the file manager is opened at for `path`: the folder itself, or the
// folder of a file. Only existing entries inside the data folder's worktrees/ or
// logs/ qualify, judged after symbolic links and ".." are resolved; the path must be
// absolute. Answers the refusal text otherwise.
Result<std::filesystem::path> reveal_folder(const std::filesystem::path& data_folder, std::string_view path);

// ---- End-of-session notice -----------------------------------------------
// What the desktop notification says when a session ends.
struct SessionNotice {
  std::string summary;  // "ZUN session done" / "... stopped" / "... failed"
  std::string body;     // the counts ("3 done, 1 failed"); for a failure its message first
  bool operator==(const SessionNotice&) const = default;
};
// `text` for a notification server that reads markup in bodies: "&", "<" and ">" as
// entities, so the text shows as written.
std::string notification_markup_text(std::string_view text);
// The notice for a change of phase from `previous` to `now.phase`: only a session that
// was "running" and is now "done", "stopped" or "failed" has one.
std::optional<SessionNotice> session_end_notice(std::string_view previous, const supervisor::SupervisorSnapshot& now);

// ---- Tray icon -------------------------------------------------------------
// The tray icon's tooltip: "zun.velto: ZUN session running" (", stopping after this
// issue" once that was asked), the title of the issue being worked on, the counts.
std::string tray_tooltip(const supervisor::SupervisorSnapshot& now, bool stop_requested);
// Told once to the terminal that started the app when the window hides during a
// session on a desktop without a tray.
inline constexpr const char* kHiddenWindowHint =
    "zun.velto: the window is hidden while the ZUN session runs; start zun-velto again to show it.";

// ---- Deep links ------------------------------------------------------------
inline constexpr const char* kDeepLinkScheme = "zunvelto";
bool is_deep_link(std::string_view text);
// The deep-link URLs among command-line arguments (the program name excluded).
std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments);
// Whether a deep link brings the window forward: the sign-in callback does (the user
// is waiting for it), whatever the window's state.
bool shows_window_for(std::string_view url);

// ---- Folder picker ---------------------------------------------------------
// The folder the picker opens in: `current` (the row's chosen folder, or the folder
// the page suggests, such as the one that holds the other checkouts) when it is an
// absolute path to an existing folder, else `home`.
std::filesystem::path folder_dialog_start(std::string_view current, const std::filesystem::path& home);

// ---- Single instance -------------------------------------------------------
// What a later launch asks of the running instance: deliver URLs, or reopen the
// window when `urls` is empty.
struct InstanceRequest {
  std::vector<std::string> urls;
  bool operator==(const InstanceRequest&) const = default;
};
inline constexpr std::size_t kMaxInstanceMessage = 64 * 1024;
// One line of JSON, newline included.
std::string encode_instance_request(const InstanceRequest& request);
// Reads one line (newline optional); anything malformed, too long, or carrying a
// URL that is not a deep link gives nothing.
std::optional<InstanceRequest> decode_instance_request(std::string_view line);
inline constexpr const char* kInstanceAcknowledgement = "ok\n";

// The local socket path of this user's instance: derived from the data folder so
// that two users, or two data folders, never meet.
std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_folder,
                                           const std::filesystem::path& data_folder);

}  // namespace zun::app
