// A scenario as the scenario API reads the body of a PUT (with and without
// a number's "orders" count) and as -scenarios reads its file. Besides
// crashes it stops when a scenario read does not come back the same from the
// form it is stored in, or its steps from an order's copy of them, when a
// body read without the count reads otherwise with it, when a file binds a
// personal number the API would refuse, when judging the calls of an
// endpoint goes wrong, or when running the steps goes backwards or stops at
// a step whose time is up.

#include "server/scenarios/scenario.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "platform/utf8/utf8.hpp"
#include "server/orders/v6_validate.hpp"
#include "server/scenarios/bindings.hpp"
#include "server/scenarios/error_codes.hpp"
#include "server/scenarios/script.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using velka::fuzz::Require;
namespace scenarios = velka::scenarios;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

// Calls of each endpoint around the edges of its errors' windows, judged as
// a binding with that many calls counted would judge them.
void checkJudging(const scenarios::Scenario& scenario) {
  for (std::string_view endpoint : scenarios::kEndpoints) {
    std::vector<std::int64_t> counts = {0, 1, kMax};
    for (const scenarios::InjectedError& rule : scenario.errors) {
      if (rule.endpoint != endpoint) continue;
      const std::int64_t end = saturatedSum(rule.skip, rule.times);
      for (std::int64_t calls : {rule.skip, end - 1, end}) {
        if (calls >= 0) counts.push_back(calls);
      }
    }
    for (std::int64_t calls : counts) {
      const scenarios::InEffect binding{
          .row = {.Target = "default",
                  .Scenario = scenarios::Encode(scenario),
                  .Calls = fmt::format("{{\"{}\":{}}}", endpoint, calls)},
          .scenario = scenario};
      const scenarios::CallOutcome outcome = scenarios::Judge(binding, endpoint);
      Require(!outcome.errorCode || outcome.counts, "a call answered with an error counts");
      Require(!outcome.errorCode || scenarios::IsErrorCode(*outcome.errorCode),
              "an injected error is a known one");
      const auto delay = scenario.delays.find(std::string(endpoint));
      Require(outcome.delayMillis == (delay == scenario.delays.end() ? 0 : delay->second),
              "a call waits the endpoint's delay");
    }
  }
}

// Collects one second apart from the order's start: the steps only ever
// move on, and never stay at a timed step past its end.
void checkScript(const std::vector<scenarios::Step>& steps) {
  scenarios::ScriptState state{.stepStarted = 1'700'000'000'000};
  scenarios::Millis now = state.stepStarted;
  for (int collect = 0; collect < 300; ++collect, now += 1000) {
    const std::size_t before = state.step;
    scenarios::AdvanceByTime(steps, state, now);
    Require(state.step >= before && state.step <= steps.size(), "the steps move forward");
    if (auto endsAt = scenarios::StepEndsAt(steps, state)) {
      Require(*endsAt > now, "no step stays past its time");
    }
    const scenarios::Step* step = scenarios::CurrentStep(steps, state);
    if (step == nullptr || !step->IsPending()) return;
    const std::string hintCode = scenarios::CountCollect(steps, state, now);
    Require(hintCode == step->hintCode, "a collect answers its step's hint code");
  }
}

void checkScenario(const scenarios::Scenario& scenario) {
  auto stored = scenarios::Decode(scenarios::Encode(scenario));
  Require(stored.ok(), "a stored scenario reads back");
  Require(*stored == scenario, "a stored scenario reads back the same");
  auto steps = scenarios::DecodeSteps(scenarios::EncodeSteps(scenario.steps));
  Require(steps.ok() && *steps == scenario.steps, "an order's copy of the steps reads back");
  checkJudging(scenario);
  checkScript(scenario.steps);
}

void checkError(const velka::Error& error) {
  Require(!error.message().empty(), "a refusal has a message");
  Require(velka::utf8::IsValid(error.message()), "a refusal is valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The body of PUT /scenarios/default or /scenarios/order/{orderRef}.
  auto binding = scenarios::ParseBinding(text, false);
  // The body of PUT /scenarios/personal-number/{pn}.
  auto counted = scenarios::ParseBinding(text, true);
  if (binding) {
    Require(!binding->orders, "a scenario without a count has none");
    Require(counted.ok() && counted->scenario == binding->scenario && !counted->orders,
            "a body read without the count reads the same with it");
    checkScenario(binding->scenario);
  } else {
    checkError(binding.error());
  }
  if (counted) {
    Require(!counted->orders || *counted->orders >= 1, "a count is at least 1");
    if (!binding) checkScenario(counted->scenario);
  } else {
    checkError(counted.error());
  }

  auto file = scenarios::ParseFile(text);
  if (!file) {
    checkError(file.error());
    return 0;
  }
  if (file->defaultBinding) {
    Require(!file->defaultBinding->orders, "the default has no count");
    checkScenario(file->defaultBinding->scenario);
  }
  for (const auto& [number, numberBinding] : file->personalNumbers) {
    Require(velka::orders::v6::IsPersonalNumber(number),
            "a file binds only personal numbers the API takes");
    checkScenario(numberBinding.scenario);
  }
  return 0;
}
