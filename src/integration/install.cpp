/*
 * Brings a home folder up to the artifacts this application carries and connects the handler to
 * the agent's settings. install_integration checks the key and reads both JSON files first, then
 * writes skills, handler, record, settings and config in turn, and ends with a fresh inspection.
 * The first failing write stops the run and leaves the earlier ones in place. A repeated run is
 * harmless to the hooks, since merge_hooks strips the previous entries before it adds new ones.
 */
#include "integration/install.h"

#include "integration/artifacts.h"
#include "integration/files.h"
#include "integration/paths.h"

namespace zun::integration {
namespace {

// Looks for the handler's file name anywhere in the command, which is looser than the exact match
// in hooks_installed: entries with an outdated path are still found and replaced.
bool is_own_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  return command != entry.end() && command->is_string() &&
         command->get_ref<const std::string&>().find(kHandlerFileName) != std::string::npos;
}

// Claude Code cancels a hook after a short default unless its entry sets "timeout"
// (seconds); the handler's own request limit is 5 s, so it gets room for that.
constexpr int kHookTimeoutSeconds = 10;

nlohmann::json own_group(std::string_view command) {
  return {{"hooks",
           nlohmann::json::array({{{"type", "command"}, {"command", command}, {"timeout", kHookTimeoutSeconds}}})}};
}

}  // namespace

nlohmann::json artifact_record(std::uint64_t version) { return {{"version", version}}; }

nlohmann::json strip_zun_groups(const nlohmann::json& groups) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& group : groups) {
    auto entries = group.is_object() ? group.find("hooks") : group.end();
    if (!group.is_object() || entries == group.end() || !entries->is_array()) {
      // A group of unexpected shape cannot be searched for entries, so it is kept untouched.
      kept.push_back(group);
      continue;
    }
    nlohmann::json remaining = nlohmann::json::array();
    for (const auto& entry : *entries)
      if (!is_own_entry(entry)) remaining.push_back(entry);
    // A group holding only our entry disappears, as does one whose list was already empty. A group
    // with ours and a foreign entry keeps the foreign one and its other members, such as a
    // matcher.
    if (remaining.empty()) continue;
    nlohmann::json copy = group;
    copy["hooks"] = std::move(remaining);
    kept.push_back(std::move(copy));
  }
  return kept;
}

nlohmann::json merge_hooks(nlohmann::json settings, std::string_view command) {
  if (!settings.is_object()) settings = nlohmann::json::object();
  // Indexing creates a missing member as null, which the next check turns into an object; the same
  // happens for each event's array below.
  auto& hooks = settings["hooks"];
  if (!hooks.is_object()) hooks = nlohmann::json::object();
  for (std::string_view event : kHookEvents) {
    auto& groups = hooks[std::string(event)];
    if (!groups.is_array()) groups = nlohmann::json::array();
    groups = strip_zun_groups(groups);
    groups.push_back(own_group(command));
  }
  return settings;
}

Status install_skill(const std::filesystem::path& folder, bool overwrite) {
  const auto file = folder / kSkillFileName;
  if (!overwrite && metadata_readable(file)) return {};
  return write_file_with_mode(file, artifacts::skill(), WriteMode::Ordinary);
}

Result<IntegrationHealth> install_integration(const std::filesystem::path& home,
                                              const std::optional<std::string>& new_key,
                                              const std::optional<std::string>& environment_key) {
  if (new_key && !new_key->starts_with(kLiveKeyPrefix)) return fail("The zun.velto key is not valid.");

  const IntegrationPaths paths(home);
  // Both files are read before anything is written: a file we cannot understand is
  // never overwritten.
  ZUN_TRY_LET(files, read_integration_files(paths));
  nlohmann::json& config = files.config;

  const std::uint64_t carried = bundled_artifact_version();
  const std::uint64_t installed = installed_artifact_version(paths.record_file);
  // With a record of 6 and 5 carried, existing skills and handler stay, and a missing one is
  // filled in from version 5.
  const bool installed_is_newer = installed > carried;

  ZUN_TRY(install_skill(paths.claude_skill, !installed_is_newer));
  ZUN_TRY(install_skill(paths.codex_skill, !installed_is_newer));

  if (!(installed_is_newer && metadata_readable(paths.handler))) {
    ZUN_TRY(write_file_with_mode(paths.handler, artifacts::hook_handler(), WriteMode::Ordinary));
    ZUN_TRY(set_mode(paths.handler, 0755));
  }
  // Written after the artifacts, so a failure above leaves the old version on record. A newer
  // record is left alone, as lowering it would let the next run overwrite newer files.
  if (!installed_is_newer) ZUN_TRY(write_json(paths.record_file, artifact_record(carried), WriteMode::Ordinary));

  const auto merged = merge_hooks(std::move(files.settings), handler_command(paths));
  ZUN_TRY(write_json(paths.claude_settings, merged, WriteMode::Ordinary));

  if (new_key) {
    config["key"] = *new_key;
    ZUN_TRY(write_json(paths.config, config, WriteMode::Private));
  }
  // Also tightens a config whose key was there before. A key in `config` means the file exists: it
  // was either read from there or just written.
  if (config_key(config)) ZUN_TRY(set_mode(paths.config, 0600));

  return inspect_integration(home, environment_key);
}

}  // namespace zun::integration
