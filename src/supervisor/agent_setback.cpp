/*
 * Gives each setback kind its fixed text; SignedOut, and a value outside the enum, reach the last
 * return.
 */
#include "supervisor/agent_setback.h"

namespace zun::supervisor {

std::string_view to_string(SetbackKind kind) {
  switch (kind) {
    case SetbackKind::UsageLimit: return "usage_limit";
    case SetbackKind::Temporary: return "temporary";
    case SetbackKind::SignedOut: break;
  }
  return "signed_out";
}

}  // namespace zun::supervisor
