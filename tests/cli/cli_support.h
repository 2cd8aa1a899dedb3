#pragma once
// Small helpers shared by the zun-velto-cli tests.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/preflight.h"

namespace zun::test {

// The folder holding this machine's git, for a PATH that has git and nothing else of ours.
inline std::filesystem::path git_folder() {
  auto git = driver::find_program(std::getenv("PATH") ? std::getenv("PATH") : "", "git", std::nullopt);
  EXPECT_TRUE(git.has_value());
  return git ? git->parent_path() : std::filesystem::path("/usr/bin");
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace zun::test
