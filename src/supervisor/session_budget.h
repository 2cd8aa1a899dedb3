#pragma once
// A session's optional budget: a number of tokens (input and output together, for
// either agent) or of US dollars (where the agent reports its cost). The session stops
// after the issue that reaches it.
#include <cstdint>
#include <optional>
#include <string>

#include "supervisor/run_figures.h"

namespace zun::supervisor {

struct SessionBudget {
  std::optional<std::uint64_t> tokens;
  std::optional<double> usd;

  bool operator==(const SessionBudget&) const = default;
};

// "Stopped: this session used 2.1M tokens of its 2.0M budget." once what the session's
// agent runs used (`spent`, as far as the agents reported it) reaches the budget;
// nullopt before, and when the agent did not report the budget's measure.
std::optional<std::string> budget_stop_message(const SessionBudget& budget, const RunUsage& spent);

}  // namespace zun::supervisor
