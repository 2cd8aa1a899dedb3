#pragma once
// The journal's form of an issue's run figures (supervisor/run_figures.h): the usage
// the agent reported and the checks run before its pull request. Both are members of
// a journal item only when there is something to say.
#include <optional>

#include <nlohmann/json.hpp>

#include "supervisor/run_figures.h"

namespace zun::journal {

// {"turns":12,"inputTokens":…,"cachedInputTokens":…,"outputTokens":…,"costUsd":0.41},
// unknown figures left out.
nlohmann::ordered_json usage_json(const supervisor::RunUsage& usage);
// Reads what usage_json wrote; members of the wrong type are left out.
supervisor::RunUsage read_usage(const nlohmann::json& value);

// {"command":…,"attempts":[{"result":"failed","exitCode":1,"durationMs":900}],"fixUpPasses":1}
nlohmann::ordered_json check_json(const supervisor::CheckRecord& check);
// Reads what check_json wrote; an attempt without a known result is left out.
std::optional<supervisor::CheckRecord> read_check(const nlohmann::json& value);

}  // namespace zun::journal
