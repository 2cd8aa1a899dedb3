#pragma once
// Installs or refreshes the agent integration in a home folder: both skills, the hook
// handler, the installed-artifact record, the hook entries and, when given, a new key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "integration/health.h"
#include "support/result.h"

namespace zun::integration {

// Every reporting key the service issues starts with this prefix; a new key is checked
// against it and nothing else.
inline constexpr std::string_view kLiveKeyPrefix = "zun_live_";

// A hook entry whose command contains this runs our handler, wherever it lives.
inline constexpr std::string_view kHandlerFileName = "zun-hook.mjs";

// Never downgrades: when the home folder records a newer artifact set, existing
// artifacts stay and only missing ones are restored. Answers the fresh health report.
Result<IntegrationHealth> install_integration(const std::filesystem::path& home,
                                              const std::optional<std::string>& new_key,
                                              const std::optional<std::string>& environment_key);

// Writes SKILL.md into the folder unless it exists and overwriting is not wanted.
Status install_skill(const std::filesystem::path& folder, bool overwrite);

// Strips our entries from the four lifecycle events and appends one own group to each;
// everything else in the settings stays as it was.
nlohmann::json merge_hooks(nlohmann::json settings, std::string_view command);

// One event's groups without our entries and without groups left with no entries.
nlohmann::json strip_zun_groups(const nlohmann::json& groups);

nlohmann::json artifact_record(std::uint64_t version);

}  // namespace zun::integration
