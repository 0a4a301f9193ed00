// The admin console's scenarios: a picker on each session card binds a
// preset to its personal number, and a list of the bindings in effect
// removes them. Each form answers with the list, which htmx swaps in.

#include <fmt/core.h>

#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/orders/v6_validate.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

namespace {

// How a target reads in the list.
std::string targetLabel(const std::string& target) {
  if (target == scenarios::DefaultTarget()) return "Alla ordrar";
  const std::string number = scenarios::PersonalNumberTarget("");
  if (target.starts_with(number)) return "Personnummer " + target.substr(number.size());
  const std::string order = scenarios::OrderTarget("");
  if (target.starts_with(order)) return "Order " + target.substr(order.size());
  return target;
}

std::string scenarioLabel(const scenarios::Scenario& scenario) {
  if (!scenario.preset.empty()) return scenario.preset;
  return fmt::format("eget scenario, {} steg", scenario.steps.size());
}

}  // namespace

tmpl::Value App::scenarioPresetNames() {
  std::vector<tmpl::Value> names;
  for (const scenarios::Scenario& preset : scenarios::Presets()) names.emplace_back(preset.preset);
  return tmpl::Value::List(std::move(names));
}

ErrorOr<tmpl::Value> App::scenarioBindingsValue() const {
  auto bindings = scenarioBindings();
  if (!bindings) return bindings.error();
  std::vector<tmpl::Value> items;
  for (const scenarios::Listed& binding : *bindings) {
    tmpl::Value remaining;
    if (binding.remaining) remaining = tmpl::Value(*binding.remaining);
    items.push_back(tmpl::Value::Map({{"Key", binding.target},
                                      {"Target", targetLabel(binding.target)},
                                      {"Scenario", scenarioLabel(binding.scenario)},
                                      {"Remaining", remaining}}));
  }
  return tmpl::Value::List(std::move(items));
}

http::Response App::renderScenarioBindings(std::string error) const {
  auto bindings = scenarioBindingsValue();
  if (!bindings) return renderFailed(bindings.error());
  return renderPage("adminScenarios.html",
                    {{"scenarioBindings", *bindings}, {"scenarioError", std::move(error)}});
}

asio::awaitable<http::Response> App::adminScenarioHandler(http::Request& request) {
  if (request.method != "POST") co_return methodNotAllowed("POST");
  const std::string personalNumber = request.PostFormValue("personalNumber");
  const std::string presetName = request.PostFormValue("preset");
  const scenarios::Scenario* preset = scenarios::FindPreset(presetName);
  if (personalNumber.empty()) co_return renderScenarioBindings("Personnummer saknas.");
  if (!orders::v6::IsPersonalNumber(personalNumber)) {
    co_return renderScenarioBindings(
        fmt::format("Ogiltigt personnummer \"{}\": tolv siffror, ev. följda av ic eller pc.",
                    personalNumber));
  }
  if (preset == nullptr) {
    co_return renderScenarioBindings(fmt::format("Okänt scenario \"{}\".", presetName));
  }
  orders_->ScenariosMayApply();
  const scenarios::Binding binding{.scenario = *preset};
  co_await dbContext_.MustWriteAsync([&](db::Tx& tx) {
    return scenarios::Set(tx, scenarios::PersonalNumberTarget(personalNumber), binding);
  });
  co_return renderScenarioBindings("");
}

asio::awaitable<http::Response> App::adminScenarioRemoveHandler(http::Request& request) {
  if (request.method != "POST") co_return methodNotAllowed("POST");
  const std::string target = request.PostFormValue("target");
  const std::string order = scenarios::OrderTarget("");
  bool removed = false;
  if (target.starts_with(order)) {
    const auto outcome = co_await orders_->RemoveOrderScenario(target.substr(order.size()));
    removed = outcome == orders::Orders::ScenarioOutcome::done;
  } else {
    co_await dbContext_.MustWriteAsync([&](db::Tx& tx) -> Error {
      auto done = scenarios::Remove(tx, target);
      if (!done) return done.error();
      removed = *done;
      return {};
    });
  }
  co_return renderScenarioBindings(removed ? "" : "Scenariot var redan borttaget.");
}

}  // namespace velka::frontend
