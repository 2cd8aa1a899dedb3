#include "supervisor/session_budget.h"

namespace zun::supervisor {

// Reaching a limit exactly already stops the session. Tokens are tested first, so they are named
// when both limits are reached; a measure missing from either the budget or the spending is
// skipped.
std::optional<std::string> budget_stop_message(const SessionBudget& budget, const RunUsage& spent) {
  if (const auto tokens = spent.tokens(); budget.tokens && tokens && *tokens >= *budget.tokens)
    return "Stopped: this session used " + tokens_text(*tokens) + " tokens of its " + tokens_text(*budget.tokens) +
           " budget.";
  if (budget.usd && spent.cost_usd && *spent.cost_usd >= *budget.usd)
    return "Stopped: this session used " + usd_text(*spent.cost_usd) + " of its " + usd_text(*budget.usd) +
           " budget.";
  return std::nullopt;
}

}  // namespace zun::supervisor
