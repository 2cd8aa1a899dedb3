#pragma once
// The start input of zun-velto-cli run-session, completed with the installed
// reporting key when it carries none, so that the key need not be on the command line.
#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "support/result.h"

namespace zun::cli {

// `input` as it is when it has an apiKey member that is not null (or is no object at
// all: the start command's own reading refuses that); otherwise with apiKey set to
// the key read_agent_key answers, or left out when none is installed. The error is
// read_agent_key's message when the installed key could not be read.
Result<nlohmann::json> with_installed_key(nlohmann::json input, commands::Context& context);

}  // namespace zun::cli
