#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/scenarios/scenario.hpp"

namespace velka::frontend {

// What a scenario does, in a line a tester reads: a preset by its name, a
// scenario of its own by its steps, its injected errors (the endpoint, the
// status and error code, and how many of its times remain) and its delays.
std::string DescribeScenario(const scenarios::Scenario& scenario,
                             const std::vector<int64_t>& errorsRemaining);

}  // namespace velka::frontend
