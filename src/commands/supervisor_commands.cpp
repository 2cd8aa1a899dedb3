#include "commands/commands.h"

namespace zun::commands {

Outcome inspect_zun_supervisor(const nlohmann::json&, Context& context) {
  return Succeeded{nlohmann::ordered_json::parse(supervisor::to_compact_json(context.state.inspect()))};
}

}  // namespace zun::commands
