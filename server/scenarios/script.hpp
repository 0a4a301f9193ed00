#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/scenarios/scenario.hpp"

// Where an order is in its steps, and how collects and time move it on.
// Pure: the caller stores the state and acts on the step it reaches.
namespace velka::scenarios {

using Millis = int64_t;  // milliseconds since the epoch

struct ScriptState {
  size_t step = 0;
  int64_t collects = 0;    // collects answered during the current step
  Millis stepStarted = 0;  // when the current step began
  friend bool operator==(const ScriptState&, const ScriptState&) = default;
};

// The step the order is at; none once it is past the last.
const Step* CurrentStep(const std::vector<Step>& steps, const ScriptState& state);

// When the current step's time is up, for a pending step with seconds.
std::optional<Millis> StepEndsAt(const std::vector<Step>& steps, const ScriptState& state);

// Ends every timed step whose time is up at now; each next step starts the
// moment the one before it ended, not when this is called. True when the
// state moved.
bool AdvanceByTime(const std::vector<Step>& steps, ScriptState& state, Millis now);

// Counts a collect answered at the current step, which must be pending,
// and returns the hint code it answers. Once the step's collects are used
// up the next step starts, at now.
std::string CountCollect(const std::vector<Step>& steps, ScriptState& state, Millis now);

}  // namespace velka::scenarios
