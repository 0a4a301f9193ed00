/*
 * Moves an order through its steps by changing only the caller's ScriptState: AdvanceByTime ends
 * steps by the clock, CountCollect by collects answered, and both go on through startNext, which
 * restarts the count and the start time.
 */
#include "server/scenarios/script.hpp"

#include <cmath>

namespace velka::scenarios {

namespace {

void startNext(ScriptState& state, Millis at) {
  ++state.step;
  state.collects = 0;
  state.stepStarted = at;
}

}  // namespace

const Step* CurrentStep(const std::vector<Step>& steps, const ScriptState& state) {
  return state.step < steps.size() ? &steps[state.step] : nullptr;
}

std::optional<Millis> StepEndsAt(const std::vector<Step>& steps, const ScriptState& state) {
  const Step* step = CurrentStep(steps, state);
  if (step == nullptr || !step->IsPending() || !step->seconds) return std::nullopt;
  return state.stepStarted + static_cast<Millis>(std::llround(*step->seconds * 1000));
}

bool AdvanceByTime(const std::vector<Step>& steps, ScriptState& state, Millis now) {
  bool moved = false;
  // Steps of 2 and 3 seconds begun at 0 end at 2000 and 5000, so one call at 6000 passes both.
  for (auto endsAt = StepEndsAt(steps, state); endsAt && *endsAt <= now;
       endsAt = StepEndsAt(steps, state)) {
    startNext(state, *endsAt);
    moved = true;
  }
  return moved;
}

std::string CountCollect(const std::vector<Step>& steps, ScriptState& state, Millis now) {
  const Step& step = steps.at(state.step);
  std::string hintCode = step.hintCode;
  ++state.collects;
  const auto limit = step.CollectLimit();
  // With a limit of 2, the second collect moves on but still answers this step's hint.
  if (limit && state.collects >= *limit) startNext(state, now);
  return hintCode;
}

}  // namespace velka::scenarios
