#pragma once
// What is installed in a home folder, which key is in effect, and whether the installed
// artifacts are current: the health report the agent connection panel shows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::integration {

// ---- Reporting key -----------------------------------------------------------

enum class KeySource { None, Config, Environment };
std::string_view key_source_text(KeySource source);  // "none" / "config" / "environment"

inline constexpr std::size_t kKeyPrefixChars = 13;

// The first 13 Unicode characters of a key (the whole key when shorter).
std::string key_prefix(std::string_view key);

// The config object's `key` when it is a non-empty text.
std::optional<std::string> config_key(const nlohmann::json& config);

struct KeyInEffect {
  std::optional<std::string> key;
  KeySource source = KeySource::None;
};
// The environment key wins over the config file's key.
KeyInEffect key_in_effect(const std::optional<std::string>& environment_key,
                          const std::optional<std::string>& config_key);

// The environment key when given (no file read), else the config file's key, else none.
Result<std::optional<std::string>> read_reporting_key(const std::filesystem::path& home,
                                                      const std::optional<std::string>& environment_key);

// ---- Artifact versions -------------------------------------------------------

// The manifest's `version` when it is a non-negative integer.
std::optional<std::uint64_t> parse_manifest_version(std::string_view manifest);
// The manifest's version; a manifest without one is a broken build, and the process
// stops with "artifact-version.json must declare a numeric version".
std::uint64_t manifest_version_or_stop(std::string_view manifest);
// The version of the artifacts this application carries.
std::uint64_t bundled_artifact_version();
// The version recorded in the home folder; 0 when the record is missing or malformed.
std::uint64_t installed_artifact_version(const std::filesystem::path& record_file);

// Whether an installed artifact counts as installed: a newer installed set only needs
// the file to exist, an equal one needs the exact bytes, an older one never counts.
bool artifact_installed(const std::filesystem::path& file, std::string_view carried_text,
                        std::uint64_t installed, std::uint64_t carried);
bool skill_installed(const std::filesystem::path& folder, std::uint64_t installed, std::uint64_t carried);

// Whether Claude Code's settings run `command` for all four lifecycle events.
bool hooks_installed(const nlohmann::json& settings, std::string_view command);

// The four lifecycle events the handler serves, in the order they are merged.
inline constexpr std::string_view kHookEvents[] = {"SessionStart", "UserPromptSubmit", "Notification",
                                                   "SessionEnd"};

// ---- Health ---------------------------------------------------------------------

struct IntegrationHealth {
  bool ready = false;
  bool claude_skill = false;
  bool codex_skill = false;
  bool claude_hooks = false;
  bool handler = false;
  std::optional<std::string> key_prefix;
  KeySource key_source = KeySource::None;
  bool env_key_shadows_config = false;
  std::uint64_t artifact_version = 0;
  std::uint64_t bundled_artifact_version = 0;
  bool artifacts_newer_than_bundled = false;
  bool artifacts_restored_from_bundle = false;

  bool operator==(const IntegrationHealth&) const = default;
};

// Serialised with camelCase members in the order of the declaration above.
void to_json(nlohmann::ordered_json& out, const IntegrationHealth& health);

struct IntegrationPaths;

// Claude Code's settings and the reporting configuration, read in that order; a
// missing file reads as an empty object. Both are read before anything is written.
struct IntegrationFiles {
  nlohmann::json settings;
  nlohmann::json config;
};
Result<IntegrationFiles> read_integration_files(const IntegrationPaths& paths);

// Reads the settings, the config, the record and the artifacts; writes nothing.
Result<IntegrationHealth> inspect_integration(const std::filesystem::path& home,
                                              const std::optional<std::string>& environment_key);

// Removes `key` from the config file (rewritten privately, only when it had one) and
// answers the fresh health report. The environment key cannot be removed.
Result<IntegrationHealth> remove_reporting_key(const std::filesystem::path& home,
                                               const std::optional<std::string>& environment_key);

}  // namespace zun::integration
