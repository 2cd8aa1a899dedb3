/*
 * Tells an issue the user stopped from other failures by how its report begins, since both carry
 * the status "failed"; without a report the status stands.
 */
#include "supervisor/item_outcome.h"

namespace zun::supervisor {

bool stopped_by_user(std::string_view status, const std::optional<std::string>& outcome_line) {
  return status == "failed" && outcome_line &&
         (outcome_line->starts_with(kStoppedByUserOpening) || outcome_line->starts_with(kStoppedByUserOpeningBefore));
}

std::string outcome_word(std::string_view status, const std::optional<std::string>& outcome_line) {
  return stopped_by_user(status, outcome_line) ? "stopped" : std::string(status);
}

}  // namespace zun::supervisor
