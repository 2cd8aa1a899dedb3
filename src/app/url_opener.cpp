// The https-only URL opener's rule.
#include "app/shell_core.h"

namespace zun::app {

std::optional<std::string> opener_refusal(std::string_view url) {
  if (url.starts_with("https://") && url.size() > std::string_view("https://").size()) return std::nullopt;
  return "Refused to open \"" + std::string(url) + "\": only https:// URLs may be opened.";
}

}  // namespace zun::app
