#pragma once
// The careful file layer for the integration files in the home folder: whole-file JSON
// reads, and atomic replacement through a temporary file beside the target.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace zun::integration {

enum class WriteMode {
  Ordinary,  // a replaced file keeps its permission bits; a new one gets the process default
  Private,   // permission bits 0600: the file holds the reporting key
};

// Reads a file holding one JSON object. A missing file reads as {} when allowed.
// Errors: "Could not read <path>: <error>", "<path> is not valid JSON.",
// "<path> must contain a JSON object."
Result<nlohmann::json> read_json_object(const std::filesystem::path& path, bool missing_allowed);

// Two-space pretty print, members in ascending byte order at every level, UTF-8 kept,
// final newline. Error: the encoder's description.
Result<std::string> pretty_json(const nlohmann::json& value);

// pretty_json + write_file_with_mode. Extra error: "Could not encode <path>: <error>".
Status write_json(const std::filesystem::path& path, const nlohmann::json& object, WriteMode mode);

// Atomic replacement: creates the folder chain, writes a temporary file beside the
// target (named after temporary_path_for plus a part unique to this writer, so
// concurrent writers never share one), syncs it, sets its permission bits and renames
// it over the target. The target is either unchanged or completely replaced; a failed
// write removes its temporary file.
Status write_file_with_mode(const std::filesystem::path& path, std::string_view bytes, WriteMode mode);

// Replaces all permission bits. Error: "Could not secure <path>: <error>".
Status set_mode(const std::filesystem::path& path, unsigned bits);

// True only when the file reads as UTF-8 text equal to `expected`.
bool file_equals(const std::filesystem::path& path, std::string_view expected);

// Whether the path's metadata can be read (following symbolic links).
bool metadata_readable(const std::filesystem::path& path);

// ".<name>.zun-velto.tmp" beside `path`: what every temporary file of
// write_file_with_mode for `path` is named after ("<that>.<pid>.<random>").
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

}  // namespace zun::integration
