/*
 * Compares what a home folder holds with the artifacts this application carries and sums the
 * result up as a health report. inspect_integration drives it: read_integration_files loads the
 * settings and the config, the two artifact versions decide how strictly each installed file is
 * judged, and the key helpers pick the key in effect. A settings or config file that cannot be
 * read fails the whole report, while a bad version record only counts as version 0. Nothing is
 * cached, so remove_reporting_key can write first and then inspect the folder afresh.
 */
#include "integration/health.h"

#include <cstdio>
#include <cstdlib>

#include "integration/artifacts.h"
#include "integration/files.h"
#include "integration/paths.h"

namespace zun::integration {

// There is no default case, so a compiler can warn when a new enumerator is left out; None and
// values outside the enum end at the last return.
std::string_view key_source_text(KeySource source) {
  switch (source) {
    case KeySource::Config: return "config";
    case KeySource::Environment: return "environment";
    case KeySource::None: break;
  }
  return "none";
}

// The count is compared before it is raised, so the cut falls where the 14th character starts and
// multi-byte characters stay whole. "zun_live_abcdefg" stops at i = 13 and gives "zun_live_abcd".
std::string key_prefix(std::string_view key) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80 && chars++ == kKeyPrefixChars)
      return std::string(key.substr(0, i));
  }
  return std::string(key);
}

std::optional<std::string> config_key(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("key");
  // The type test has to come before get_ref, which throws on a value that is not text. An empty
  // key counts as no key at all.
  if (it == config.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Presence alone decides here; the text of either key is not looked at.
KeyInEffect key_in_effect(const std::optional<std::string>& environment_key,
                          const std::optional<std::string>& config_key) {
  if (environment_key) return {environment_key, KeySource::Environment};
  if (config_key) return {config_key, KeySource::Config};
  return {};
}

// With an environment key the config file is never opened, so a malformed config gives an error
// only when that key is absent.
Result<std::optional<std::string>> read_reporting_key(const std::filesystem::path& home,
                                                      const std::optional<std::string>& environment_key) {
  if (environment_key) return environment_key;
  ZUN_TRY_LET(config, read_json_object(IntegrationPaths(home).config, /*missing_allowed=*/true));
  return config_key(config);
}

namespace {

// The object's `version` when it is a non-negative integer.
std::optional<std::uint64_t> version_member(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("version");
  if (it == value.end()) return std::nullopt;
  // Integers without fraction or exponent only; 1.0 and 1e0 are floats to the parser.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so this branch serves signed values: -1
  // is refused before the cast could turn it into a huge version, while a signed 3 built in code
  // passes.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_manifest_version(std::string_view manifest) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // ends as nullopt in version_member.
  return version_member(nlohmann::json::parse(manifest, nullptr, /*allow_exceptions=*/false));
}

std::uint64_t manifest_version_or_stop(std::string_view manifest) {
  if (auto version = parse_manifest_version(manifest)) return *version;
  std::fputs("artifact-version.json must declare a numeric version\n", stderr);
  std::abort();
}

// The manifest is parsed on each call, so a broken one ends the process at whichever call comes
// first.
std::uint64_t bundled_artifact_version() { return manifest_version_or_stop(artifacts::manifest()); }

std::uint64_t installed_artifact_version(const std::filesystem::path& record_file) {
  // A missing file is asked for as an error here so that it takes the same path as an unreadable
  // or malformed one. The resulting 0 is older than any carried version from 1 up.
  auto record = read_json_object(record_file, /*missing_allowed=*/false);
  if (!record) return 0;
  return version_member(*record).value_or(0);
}

// With 5 carried, a record of 6 accepts any existing file, because the text of version 6 is not
// known here. A record of 5 compares the text, and a record of 4 fails even if the text happens to
// match.
bool artifact_installed(const std::filesystem::path& file, std::string_view carried_text,
                        std::uint64_t installed, std::uint64_t carried) {
  if (installed > carried) return metadata_readable(file);
  if (installed == carried) return file_equals(file, carried_text);
  return false;
}

bool skill_installed(const std::filesystem::path& folder, std::uint64_t installed, std::uint64_t carried) {
  return artifact_installed(folder / kSkillFileName, artifacts::skill(), installed, carried);
}

namespace {

// The command must match exactly, including the quotes and the handler path, so an entry that runs
// a handler in another folder does not count. Malformed entries are passed over and do not hide a
// good one after them.
bool group_runs(const nlohmann::json& group, std::string_view command) {
  if (!group.is_object()) return false;
  auto entries = group.find("hooks");
  if (entries == group.end() || !entries->is_array()) return false;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto type = entry.find("type");
    auto run = entry.find("command");
    if (type != entry.end() && run != entry.end() && type->is_string() && run->is_string() &&
        type->get_ref<const std::string&>() == "command" && run->get_ref<const std::string&>() == command)
      return true;
  }
  return false;
}

}  // namespace

bool hooks_installed(const nlohmann::json& settings, std::string_view command) {
  if (!settings.is_object()) return false;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return false;
  for (std::string_view event : kHookEvents) {
    auto groups = hooks->find(std::string(event));
    if (groups == hooks->end() || !groups->is_array()) return false;
    bool found = false;
    // One matching group is enough for an event, and duplicates do no harm; the first event
    // without a match settles the answer as false.
    for (const auto& group : *groups) found = found || group_runs(group, command);
    if (!found) return false;
  }
  return true;
}

void to_json(nlohmann::ordered_json& out, const IntegrationHealth& health) {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // output.
  out = nlohmann::ordered_json::object();
  out["ready"] = health.ready;
  out["claudeSkill"] = health.claude_skill;
  out["codexSkill"] = health.codex_skill;
  out["claudeHooks"] = health.claude_hooks;
  out["handler"] = health.handler;
  // Without a key the member is written as null, not left out.
  out["keyPrefix"] = health.key_prefix ? nlohmann::ordered_json(*health.key_prefix) : nullptr;
  out["keySource"] = key_source_text(health.key_source);
  out["envKeyShadowsConfig"] = health.env_key_shadows_config;
  out["artifactVersion"] = health.artifact_version;
  out["bundledArtifactVersion"] = health.bundled_artifact_version;
  out["artifactsNewerThanBundled"] = health.artifacts_newer_than_bundled;
  out["artifactsRestoredFromBundle"] = health.artifacts_restored_from_bundle;
}

Result<IntegrationFiles> read_integration_files(const IntegrationPaths& paths) {
  ZUN_TRY_LET(settings, read_json_object(paths.claude_settings, /*missing_allowed=*/true));
  ZUN_TRY_LET(config, read_json_object(paths.config, /*missing_allowed=*/true));
  return IntegrationFiles{std::move(settings), std::move(config)};
}

Result<IntegrationHealth> inspect_integration(const std::filesystem::path& home,
                                              const std::optional<std::string>& environment_key) {
  const IntegrationPaths paths(home);
  const std::string command = handler_command(paths);

  ZUN_TRY_LET(files, read_integration_files(paths));
  const nlohmann::json& settings = files.settings;
  const nlohmann::json& config = files.config;

  const std::uint64_t carried = bundled_artifact_version();
  const std::uint64_t installed = installed_artifact_version(paths.record_file);

  IntegrationHealth health;
  health.claude_skill = skill_installed(paths.claude_skill, installed, carried);
  health.codex_skill = skill_installed(paths.codex_skill, installed, carried);

  const auto from_config = config_key(config);
  const auto effective = key_in_effect(environment_key, from_config);
  if (effective.key) health.key_prefix = key_prefix(*effective.key);
  health.key_source = effective.source;
  // Ready means a key and both skills; the hooks and the handler are reported separately and do
  // not affect it.
  health.ready = health.key_prefix.has_value() && health.claude_skill && health.codex_skill;

  health.claude_hooks = hooks_installed(settings, command);
  health.handler = artifact_installed(paths.handler, artifacts::hook_handler(), installed, carried);

  // Both keys must exist and differ: the same key in both places hides nothing.
  health.env_key_shadows_config = environment_key && from_config && *environment_key != *from_config;

  health.artifact_version = installed;
  health.bundled_artifact_version = carried;
  health.artifacts_newer_than_bundled = installed > carried;
  // Under a newer record, a file equal to the carried text points to an older copy standing in for
  // a lost one. With a record of 6 and 5 carried, install_integration fills in a deleted handler
  // from version 5, and this flag turns true.
  health.artifacts_restored_from_bundle =
      installed > carried && (file_equals(paths.claude_skill / kSkillFileName, artifacts::skill()) ||
                              file_equals(paths.codex_skill / kSkillFileName, artifacts::skill()) ||
                              file_equals(paths.handler, artifacts::hook_handler()));
  return health;
}

Result<IntegrationHealth> remove_reporting_key(const std::filesystem::path& home,
                                               const std::optional<std::string>& environment_key) {
  const IntegrationPaths paths(home);
  if (metadata_readable(paths.config)) {
    ZUN_TRY_LET(config, read_json_object(paths.config, /*missing_allowed=*/false));
    // erase returns how many members it removed, so a config without a key is not rewritten; the
    // other members are kept.
    if (config.erase("key") > 0) ZUN_TRY(write_json(paths.config, config, WriteMode::Private));
  }
  return inspect_integration(home, environment_key);
}

}  // namespace zun::integration
