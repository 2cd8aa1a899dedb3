// The deep links that open the application.
#include "app/shell_core.h"

#include "app/case_prefix.h"

namespace zun::app {

bool is_deep_link(std::string_view text) {
  // The colon is part of the prefix, so a longer scheme name that starts with the same letters
  // does not match.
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
  // Equal length is settled first, which keeps the index below in range. After that
  // "callback?code=1" matches and "callbacks" does not.
  if (url.size() == callback.size()) return true;
  const char next = url[callback.size()];
  return next == '?' || next == '#' || next == '/';
}

}  // namespace zun::app
