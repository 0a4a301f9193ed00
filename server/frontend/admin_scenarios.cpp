// The admin console's scenarios: a picker on each session card binds a
// preset to its personal number, and a list of the bindings in effect
// removes them. Each form answers with the list, which htmx swaps in.

#include <fmt/core.h>
#include <fmt/format.h>

#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/frontend/scenario_description.hpp"
#include "server/orders/v6_validate.hpp"
#include "server/scenarios/error_codes.hpp"

namespace velka::frontend {

namespace asio = boost::asio;

namespace {

// How a target reads in the list.
std::string targetLabel(const std::string& target) {
  // The default is matched whole, the other kinds by their prefix.
  if (target == scenarios::DefaultTarget()) return "Alla ordrar";
  // The target of an empty number is taken as the bare prefix, which spares this code a copy of
  // the target format. It holds only while the number comes last in a target.
  const std::string number = scenarios::PersonalNumberTarget("");
  if (target.starts_with(number)) return "Personnummer " + target.substr(number.size());
  const std::string order = scenarios::OrderTarget("");
  if (target.starts_with(order)) return "Order " + target.substr(order.size());
  // A target of no known kind is shown as it is stored.
  return target;
}

// A step with status "pending", hint code "userSign", 3 collects and 10 seconds reads "pending
// userSign (3 collect eller 10 s)"; without either limit the parentheses are left out.
std::string stepLabel(const scenarios::Step& step) {
  std::string label = step.status;
  if (!step.hintCode.empty()) label += " " + step.hintCode;
  std::vector<std::string> ends;
  if (step.collects) ends.push_back(fmt::format("{} collect", *step.collects));
  if (step.seconds) ends.push_back(fmt::format("{} s", *step.seconds));
  if (!ends.empty()) label += fmt::format(" ({})", fmt::join(ends, " eller "));
  return label;
}

}  // namespace

// A preset's name stands for the whole scenario, so the counts are used only for one without a
// name. The result is plain text, which adminCardHtml escapes before it goes into a card.
std::string DescribeScenario(const scenarios::Scenario& scenario,
                             const std::vector<int64_t>& errorsRemaining) {
  if (!scenario.preset.empty()) return scenario.preset;
  std::vector<std::string> parts;
  if (!scenario.steps.empty()) {
    std::vector<std::string> steps;
    for (const scenarios::Step& step : scenario.steps) steps.push_back(stepLabel(step));
    parts.push_back("steg: " + fmt::format("{}", fmt::join(steps, " → ")));
  }
  if (!scenario.errors.empty()) {
    std::vector<std::string> errors;
    for (size_t i = 0; i < scenario.errors.size(); ++i) {
      const scenarios::InjectedError& rule = scenario.errors[i];
      const auto known = scenarios::FindErrorCode(rule.errorCode);
      // Counts belong to rules by position. A rule with no count is shown as untouched: with times
      // 3 it reads "3 kvar av 3".
      const int64_t left = i < errorsRemaining.size() ? errorsRemaining[i] : rule.times;
      // An error code that FindErrorCode does not know is shown with status 500.
      errors.push_back(fmt::format("{} svarar {} {} ({} kvar av {})", rule.endpoint,
                                   known ? known->status : 500, rule.errorCode, left, rule.times));
    }
    parts.push_back("fel: " + fmt::format("{}", fmt::join(errors, ", ")));
  }
  if (!scenario.delays.empty()) {
    std::vector<std::string> delays;
    for (const auto& [endpoint, millis] : scenario.delays) {
      delays.push_back(fmt::format("{} {} ms", endpoint, millis));
    }
    parts.push_back("fördröjning: " + fmt::format("{}", fmt::join(delays, ", ")));
  }
  // Keeps the description from being empty when a nameless scenario has no steps, errors or
  // delays.
  if (parts.empty()) return "eget scenario utan steg, fel eller fördröjning";
  return fmt::format("{}", fmt::join(parts, "; "));
}

tmpl::Value App::scenarioPresetNames() {
  std::vector<tmpl::Value> names;
  for (const scenarios::Scenario& preset : scenarios::Presets()) names.emplace_back(preset.preset);
  return tmpl::Value::List(std::move(names));
}

ErrorOr<tmpl::Value> App::scenarioBindingsValue(const std::string& search) const {
  auto bindings = scenarioBindings();
  if (!bindings) return bindings.error();
  std::vector<tmpl::Value> items;
  // The beginning of a number is enough to find it: "1990" keeps each number that starts so. The
  // text is used as given; adminHandler trims its search first, the form handlers below do not.
  const std::string searched = scenarios::PersonalNumberTarget(search);
  for (const scenarios::Listed& binding : *bindings) {
    // A search shows the default and the numbers it finds.
    if (!search.empty() && binding.target != scenarios::DefaultTarget() &&
        !binding.target.starts_with(searched)) {
      continue;
    }
    // Stays an empty value when the binding has no count, so the template finds the key either
    // way.
    tmpl::Value remaining;
    if (binding.remaining) remaining = tmpl::Value(*binding.remaining);
    items.push_back(
        tmpl::Value::Map({{"Key", binding.target},
                          {"Target", targetLabel(binding.target)},
                          {"Scenario", DescribeScenario(binding.scenario, binding.errorsRemaining)},
                          {"Remaining", remaining}}));
  }
  return tmpl::Value::List(std::move(items));
}

// An empty error means there is nothing to report. The bindings are fetched on each call, so a
// handler must finish its change before calling this.
http::Response App::renderScenarioBindings(std::string error, const std::string& search) const {
  auto bindings = scenarioBindingsValue(search);
  if (!bindings) return RenderFailed(bindings.error());
  http::Response response =
      renderPage("adminScenarios.html",
                 {{"scenarioBindings", *bindings}, {"scenarioError", std::move(error)}});
  // The list replaces the page's, whichever form asked: the cards' forms
  // do not name it, which keeps the cards small.
  response.Set("HX-Retarget", "#scenario-bindings");
  // The answer takes the place of the element itself, so the rendered list has to carry the id
  // scenario-bindings again, or the next answer finds nothing to replace.
  response.Set("HX-Reswap", "outerHTML");
  return response;
}

asio::awaitable<http::Response> App::adminScenarioHandler(http::Request& request) {
  if (request.method != "POST") co_return MethodNotAllowed("POST");
  const std::string personalNumber = request.PostFormValue("personalNumber");
  const std::string presetName = request.PostFormValue("preset");
  const std::string search = request.PostFormValue("search");
  // Null for an unknown name, but tested only after the checks of the number and of an empty
  // choice, so that those get their own messages.
  const scenarios::Scenario* preset = scenarios::FindPreset(presetName);
  if (personalNumber.empty()) co_return renderScenarioBindings("Personnummer saknas.", search);
  // Checked before the number becomes part of a target, so a malformed one never reaches Set.
  if (!orders::v6::IsPersonalNumber(personalNumber)) {
    co_return renderScenarioBindings(
        fmt::format("Ogiltigt personnummer \"{}\": tolv siffror, ev. följda av ic eller pc.",
                    personalNumber),
        search);
  }
  if (presetName.empty()) co_return renderScenarioBindings("Välj ett scenario i listan.", search);
  if (preset == nullptr) {
    co_return renderScenarioBindings(fmt::format("Okänt scenario \"{}\".", presetName), search);
  }
  const scenarios::Binding binding{.scenario = *preset};
  // Awaited before the list is rendered; in the other order the answer could lack the new binding.
  co_await orders_->Scenarios()->Set(scenarios::PersonalNumberTarget(personalNumber), binding);
  co_return renderScenarioBindings("", search);
}

asio::awaitable<http::Response> App::adminScenarioRemoveHandler(http::Request& request) {
  if (request.method != "POST") co_return MethodNotAllowed("POST");
  const std::string target = request.PostFormValue("target");
  const std::string search = request.PostFormValue("search");
  const auto outcome = co_await orders_->Scenarios()->Remove(target);
  // Each outcome but done gets the same message. The list is sent in both cases, so a page that
  // still offered a removed binding catches up.
  const bool removed = outcome == orders::ScenarioRunner::Outcome::done;
  co_return renderScenarioBindings(removed ? "" : "Scenariot var redan borttaget.", search);
}

}  // namespace velka::frontend
