/*
 * Holds the desktop shell's decisions as plain functions over strings, paths and snapshots.
 * Command calls come in as text and leave as JSON text, with a failed or throwing command turned
 * into an error reply. Request paths, URLs, folders to reveal and messages from a second launch
 * are checked here before anyone acts on them. The functions share no mutable state, but the
 * encoder and decoder of instance requests must agree on one line format.
 */
#include "app/shell_core.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include "support/contained_path.h"

namespace zun::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the casts.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

std::string error_reply(std::string_view message) {
  ordered_json reply;
  reply["error"] = std::string(message);
  // The replace handler swaps invalid UTF-8 for a replacement character. The default one would
  // throw, and answer_invoke also calls this from its catch block, where no handler of its own
  // would catch that.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// ---- Front-end origin ------------------------------------------------------

std::string content_security_policy() {
  return "default-src 'self'; "
         "connect-src https: http://localhost:* http://127.0.0.1:*; "
         "img-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'";
}

std::string with_content_security_policy(std::string_view html) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy() + "\">";
  // Find "<head" followed by ">" or white space, case-insensitively.
  for (std::size_t at = 0; at + 5 <= html.size(); ++at) {
    if (html[at] != '<' || !iequals_prefix(html.substr(at), "<head")) continue;
    if (at + 5 < html.size()) {
      // The character after the name must end it, so a "header" element is passed over: its next
      // character is "e". Text that stops right after the name skips this test, but finds no
      // closing bracket below and ends in the fallback.
      const char next = html[at + 5];
      if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) continue;
    }
    const auto close = html.find('>', at);
    if (close == std::string_view::npos) break;
    std::string out;
    out.reserve(html.size() + meta.size());
    out.append(html.substr(0, close + 1)).append(meta).append(html.substr(close + 1));
    return out;
  }
  return meta + std::string(html);
}

std::string content_security_policy_script() {
  // Dumping the policy as JSON gives a quoted, escaped string that is also a valid JavaScript
  // literal, so it can go into the script as it is.
  const json policy = content_security_policy();
  return "(() => {\n"
         "  const policy = " + policy.dump() + ";\n"
         "  const place = () => {\n"
         "    if (!document.head) return false;\n"
         "    const meta = document.createElement('meta');\n"
         "    meta.httpEquiv = 'Content-Security-Policy';\n"
         "    meta.content = policy;\n"
         "    document.head.prepend(meta);\n"
         "    return true;\n"
         "  };\n"
         "  if (place()) return;\n"
         "  const watcher = new MutationObserver(() => { if (place()) watcher.disconnect(); });\n"
         "  watcher.observe(document, { childList: true, subtree: true });\n"
         "})();\n";
}

// Splits on "/" and rebuilds the path from the segments kept, so the result never starts with a
// slash. "/a//./b.js" splits into "", "a", "", ".", "b.js" and gives "a/b.js".
std::optional<std::string> asset_path(std::string_view url_path) {
  if (url_path.find('\\') != std::string_view::npos || url_path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= url_path.size()) {
    auto end = url_path.find('/', start);
    if (end == std::string_view::npos) end = url_path.size();
    const auto segment = url_path.substr(start, end - start);
    // Refused rather than resolved, even where the path would stay below the root, as in
    // "/a/../b.js".
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    start = end + 1;
  }
  if (segments.empty()) return "index.html";
  std::string path;
  for (const auto& segment : segments) {
    if (!path.empty()) path += '/';
    path += segment;
  }
  return path;
}

std::string asset_content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html;charset=utf-8"},
      {".js", "text/javascript;charset=utf-8"},
      {".mjs", "text/javascript;charset=utf-8"},
      {".css", "text/css;charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain;charset=utf-8"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "v1.2/readme" has no extension. For
  // "app.min.js" the last dot counts and gives ".js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string extension(path.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

// ---- Command surface -------------------------------------------------------

std::string answer_invoke(std::string_view name, std::string_view args_json, commands::Context& context) {
  // Empty text leaves this a JSON null, which is what dispatch then receives.
  json args;
  if (!args_json.empty()) {
    args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded())
      return error_reply("invalid arguments for command " + std::string(name) + ": the arguments are not valid JSON");
  }
  try {
    auto outcome = commands::dispatch(name, args, context);
    // The result text goes into the reply unchanged, so compact_text must give valid JSON;
    // encoding it here would turn an object into a quoted string.
    if (auto* ok = std::get_if<commands::Succeeded>(&outcome)) return "{\"ok\":" + commands::compact_text(*ok) + "}";
    if (auto* failed = std::get_if<commands::Failed>(&outcome)) return error_reply(failed->message);
    return error_reply(std::get<commands::Rejected>(outcome).message);
  } catch (const std::exception& error) {
    // A command must never take the event loop down with it.
    return error_reply("command " + std::string(name) + " stopped unexpectedly: " + error.what());
  }
}

bool runs_beside_the_window(std::string_view name) {
  // Each waits on git or another program, for as long as that takes.
  return name == "check_agent" || name == "list_kept_worktrees" || name == "remove_kept_worktree" ||
         name == "remove_kept_worktrees_without_work";
}

// ---- URL opener ------------------------------------------------------------

std::optional<std::string> opener_refusal(std::string_view url) {
  if (url.starts_with("https://") && url.size() > std::string_view("https://").size()) return std::nullopt;
  return "Refused to open \"" + std::string(url) + "\": only https:// URLs may be opened.";
}

// ---- Revealing files -------------------------------------------------------

Result<std::filesystem::path> reveal_folder(const std::filesystem::path& data_folder, std::string_view path) {
  namespace fs = std::filesystem;
  const std::string text(path);
  const auto missing = [&text] { return fail("Could not reveal \"" + text + "\": it does not exist."); };
  for (const char* area : {"worktrees", "logs"}) {
    const auto resolved = files::resolve_below(data_folder / area, text);
    if (resolved.placement == files::Placement::Missing) return missing();
    if (resolved.placement != files::Placement::Inside) continue;
    std::error_code error;
    const auto status = fs::status(resolved.target, error);
    if (error) return missing();
    if (fs::is_directory(status)) return resolved.target;
    return resolved.target.parent_path();
  }
  return fail("Refused to reveal \"" + text +
              "\": only files and folders inside the zun.velto data folder's worktrees or logs folder are shown.");
}

// ---- End-of-session notice -----------------------------------------------

std::string notification_markup_text(std::string_view text) {
  // Building a new string in one pass means the ampersand of an inserted entity is never escaped a
  // second time, as successive replacements could do.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<SessionNotice> session_end_notice(std::string_view previous, const supervisor::SupervisorSnapshot& now) {
  if (previous != "running" || (now.phase != "done" && now.phase != "stopped" && now.phase != "failed"))
    return std::nullopt;
  std::vector<std::string> parts;
  // A zero count of done issues is left out when another count has something to say, but kept when
  // all are zero so that the body is not empty. Counts of 0 completed, 2 failed and 1 needing
  // input give "2 failed, 1 needs input"; all zero gives "0 done".
  if (now.completed_count > 0 || (now.failed_count == 0 && now.needs_input_count == 0))
    parts.push_back(std::to_string(now.completed_count) + " done");
  if (now.failed_count > 0) parts.push_back(std::to_string(now.failed_count) + " failed");
  if (now.needs_input_count > 0)
    parts.push_back(std::to_string(now.needs_input_count) + (now.needs_input_count == 1 ? " needs" : " need") +
                    " input");
  std::string counts;
  for (const auto& part : parts) counts += (counts.empty() ? "" : ", ") + part;
  SessionNotice notice{"ZUN session " + now.phase, counts};
  if (now.phase == "failed" && now.message && !now.message->empty()) notice.body = *now.message + "\n" + counts;
  return notice;
}

// ---- Deep links ------------------------------------------------------------

bool is_deep_link(std::string_view text) {
  return iequals_prefix(text, std::string(kDeepLinkScheme) + ":");
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments) {
  std::vector<std::string> urls;
  for (const auto& argument : arguments) {
    if (is_deep_link(argument)) urls.push_back(argument);
  }
  return urls;
}

bool shows_window_for(std::string_view url) {
  const std::string callback = std::string(kDeepLinkScheme) + "://auth/callback";
  if (!iequals_prefix(url, callback)) return false;
  if (url.size() == callback.size()) return true;
  const char next = url[callback.size()];
  return next == '?' || next == '#' || next == '/';
}

// ---- Folder picker ---------------------------------------------------------

std::filesystem::path folder_dialog_start(std::string_view current, const std::filesystem::path& home) {
  const std::filesystem::path chosen{std::string(current)};
  std::error_code error;
  // The overload with an error code answers false on a file system error, so a folder that cannot
  // be examined falls back to home instead of throwing.
  if (!current.empty() && chosen.is_absolute() && std::filesystem::is_directory(chosen, error)) return chosen;
  return home;
}

// ---- Single instance -------------------------------------------------------

std::string encode_instance_request(const InstanceRequest& request) {
  ordered_json message;
  // An empty list has to become a reopen message, because the decoder refuses an empty "urls"
  // array.
  if (request.urls.empty()) {
    message["reopen"] = true;
  } else {
    message["urls"] = request.urls;
  }
  // JSON output escapes newlines inside strings, so the one added here is the only raw newline and
  // can mark the end of the message.
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<InstanceRequest> decode_instance_request(std::string_view line) {
  if (line.size() > kMaxInstanceMessage) return std::nullopt;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  const json message = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::nullopt;
  // Indexing a const json object with a missing key is undefined, so contains must come first. A
  // "reopen" of false falls through and is refused by the next test, as it has no "urls".
  if (message.size() == 1 && message.contains("reopen") && message["reopen"] == true) return InstanceRequest{};
  if (message.size() != 1 || !message.contains("urls")) return std::nullopt;
  const auto& urls = message["urls"];
  if (!urls.is_array() || urls.empty()) return std::nullopt;
  InstanceRequest request;
  for (const auto& url : urls) {
    // One bad entry refuses the whole request, so the caller never gets part of a list. The type
    // is tested first because get_ref throws on anything but a string.
    if (!url.is_string() || !is_deep_link(url.get_ref<const std::string&>())) return std::nullopt;
    request.urls.push_back(url.get<std::string>());
  }
  return request;
}

std::filesystem::path instance_socket_path(const std::filesystem::path& runtime_folder,
                                           const std::filesystem::path& data_folder) {
  // Normalising lets "/data/./zun" and "/data/zun" share one socket. The 16 hex digits kept are 64
  // bits of the hash and make a file name of 31 characters however long the data folder's path is,
  // which matters because Unix socket paths have a short length limit.
  const auto digest = QCryptographicHash::hash(QByteArray::fromStdString(data_folder.lexically_normal().string()),
                                               QCryptographicHash::Sha256)
                          .toHex()
                          .left(16)
                          .toStdString();
  return runtime_folder / ("zun-velto-" + digest + ".sock");
}

}  // namespace zun::app
