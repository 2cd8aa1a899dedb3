/*
 * Derives the integration's fixed locations from a home folder by joining paths alone, without
 * touching the disk.
 */
#include "integration/paths.h"

#include "support/text.h"

namespace zun::integration {

IntegrationPaths::IntegrationPaths(const std::filesystem::path& home)
    : claude_settings(home / ".claude" / "settings.json"),
      config(home / ".config" / "zun.velto" / "config.json"),
      handler(home / ".config" / "zun.velto" / "zun-hook.mjs"),
      record_file(home / ".config" / "zun.velto" / ".zun-artifact.json"),
      claude_skill(home / ".claude" / "skills" / "zun-velto"),
      codex_skill(home / ".agents" / "skills" / "zun-velto") {}

// The quotes keep a path with spaces as one argument. install_integration writes this text and
// hooks_installed compares it exactly, so after a change here existing hooks count as missing
// until the next install.
std::string handler_command(const IntegrationPaths& paths) {
  return "node \"" + paths.handler.string() + "\"";
}

std::string display(const std::filesystem::path& path) { return text::from_utf8_lossy(path.string()); }

}  // namespace zun::integration
