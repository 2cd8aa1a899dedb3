// The page's origin: the content security policy and the embedded files' paths and types.
#include "app/shell_core.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/case_prefix.h"

namespace zun::app {

using nlohmann::json;

// No script-src is given, so scripts fall back to default-src 'self': inline scripts are blocked
// while inline styles are let through.
std::string content_security_policy() {
  return "default-src 'self'; "
         "connect-src https: http://localhost:* http://127.0.0.1:*; "
         "img-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'";
}

// Puts the policy directly after the opening head tag, because a policy in a meta element does not
// apply to content that precedes it. Without a complete head tag it goes in front of the whole
// text.
std::string with_content_security_policy(std::string_view html) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy() + "\">";
  // Find "<head" followed by ">" or white space, case-insensitively.
  for (std::size_t at = 0; at + 5 <= html.size(); ++at) {
    if (html[at] != '<' || !iequals_prefix(html.substr(at), "<head")) continue;
    // "<header>" also begins with "<head", but its next character is "e", so the search moves on.
    if (at + 5 < html.size()) {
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

// At document creation the head may not exist yet, so the script tries once and otherwise watches
// the tree until a head appears, then stops watching.
std::string content_security_policy_script() {
  // Dumping the policy as JSON gives a quoted, escaped string that also serves as a JavaScript
  // literal.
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

// Empty and "." segments drop out, while a ".." refuses the whole path instead of being resolved.
// "/assets//./app.js" becomes "assets/app.js", and "/" becomes "index.html".
std::optional<std::string> asset_path(std::string_view url_path) {
  if (url_path.find('\\') != std::string_view::npos || url_path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The last segment ends at the text's size, so start becomes size + 1 and the loop stops: for
  // "/a" it goes 0, 1, 3.
  while (start <= url_path.size()) {
    auto end = url_path.find('/', start);
    if (end == std::string_view::npos) end = url_path.size();
    const auto segment = url_path.substr(start, end - start);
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
  // A dot before the last slash belongs to a folder name, so "v1.2/readme" counts as having no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  // The table's keys are lower case, so "Logo.PNG" is looked up as ".png"; only the last dot
  // counts, and "app.js.map" gives ".map".
  std::string extension(path.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace zun::app
