#pragma once
// Where the agent integration lives inside a home folder.
#include <filesystem>
#include <string>

namespace zun::integration {

struct IntegrationPaths {
  explicit IntegrationPaths(const std::filesystem::path& home);

  std::filesystem::path claude_settings;  // .claude/settings.json
  std::filesystem::path config;           // .config/zun.velto/config.json
  std::filesystem::path handler;          // .config/zun.velto/zun-hook.mjs
  std::filesystem::path record_file;      // .config/zun.velto/.zun-artifact.json
  std::filesystem::path claude_skill;     // .claude/skills/zun-velto
  std::filesystem::path codex_skill;      // .agents/skills/zun-velto
};

inline constexpr const char* kSkillFileName = "SKILL.md";

// The command a hook entry carries to run the handler: node "<handler path>".
// The path goes in as it is, without escaping.
std::string handler_command(const IntegrationPaths& paths);

// A path as text for messages (invalid UTF-8 replaced).
std::string display(const std::filesystem::path& path);

}  // namespace zun::integration
