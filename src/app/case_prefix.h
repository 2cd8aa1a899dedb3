#pragma once
// Scheme and tag names compare without regard to ASCII case.
#include <cctype>
#include <cstddef>
#include <string_view>

namespace zun::app {

inline bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace zun::app
