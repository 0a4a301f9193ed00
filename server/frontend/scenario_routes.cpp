// The scenario API on the web port: GET /scenarios lists the presets and
// the bindings; PUT and DELETE on /scenarios/default,
// /scenarios/personal-number/{pn} and /scenarios/order/{orderRef} set and
// remove one.

#include "server/frontend/answers.hpp"
#include "server/frontend/frontend.hpp"
#include "server/orders/v6_validate.hpp"
#include "server/scenarios/bindings.hpp"

namespace velka::frontend {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "/scenarios/";
constexpr const char* kMalformedNumber =
    "personalNumber: must be 12 digits, optionally followed by ic or pc";

// The optional members are left out, not sent as null: remaining without a count, errorsRemaining
// when the binding has no such counts.
json::value listed(const scenarios::Listed& binding) {
  json::object object{{"target", binding.target},
                      {"scenario", scenarios::ToJson(binding.scenario)}};
  if (binding.remaining) object["remaining"] = *binding.remaining;
  if (!binding.errorsRemaining.empty()) {
    json::array errors;
    const auto& rules = binding.scenario.errors;
    // Rules and counts belong together by position, and the loop ends with the shorter list: three
    // rules with two counts give two entries.
    for (size_t i = 0; i < rules.size() && i < binding.errorsRemaining.size(); ++i) {
      errors.push_back(json::object{{"endpoint", rules[i].endpoint},
                                    {"errorCode", rules[i].errorCode},
                                    {"remaining", binding.errorsRemaining[i]}});
    }
    object["errorsRemaining"] = std::move(errors);
  }
  return object;
}

json::value presetsJson() {
  json::array presets;
  for (const scenarios::Scenario& preset : scenarios::Presets()) {
    // The preset's name is cleared in a copy, so that ToJson sees a scenario made only of its
    // parts; the name itself goes out under "name".
    scenarios::Scenario parts = preset;
    parts.preset.clear();
    json::object object{{"name", preset.preset}};
    const json::value partsJson = scenarios::ToJson(parts);
    // The parts lie beside "name" in the same object, so a part with that key would replace it.
    for (const auto& member : partsJson.as_object()) object[member.key()] = member.value();
    presets.push_back(std::move(object));
  }
  return presets;
}

// Where a path under /scenarios/ points.
struct Target {
  // A default-made Target has the kind none, which is how targetOf reports a path that points
  // nowhere.
  enum class Kind { none, defaultBinding, personalNumber, order };
  Kind kind = Kind::none;
  std::string key;   // the number or the order reference
  std::string name;  // as stored
};

// The path must be at least as long as kPrefix, or substr throws, and its start is not checked
// here. As an example, "/scenarios/order/abc" gives the kind order with the key "abc".
Target targetOf(std::string_view path) {
  std::string_view rest = path.substr(kPrefix.size());
  if (rest == "default") {
    return {Target::Kind::defaultBinding, "", scenarios::DefaultTarget()};
  }
  for (auto [prefix, kind] :
       {std::pair{std::string_view("personal-number/"), Target::Kind::personalNumber},
        std::pair{std::string_view("order/"), Target::Kind::order}}) {
    if (!rest.starts_with(prefix)) continue;
    std::string key(rest.substr(prefix.size()));
    // The key is a single path segment: "order/" and "order/a/b" both point nowhere.
    if (key.empty() || key.find('/') != std::string::npos) return {};
    // The stored name is made while key still holds its text, since the return below moves it
    // away.
    std::string name = kind == Target::Kind::order ? scenarios::OrderTarget(key)
                                                   : scenarios::PersonalNumberTarget(key);
    return {kind, std::move(key), std::move(name)};
  }
  return {};
}

}  // namespace

// Each call reads the bindings anew in its own read-only transaction.
ErrorOr<std::vector<scenarios::Listed>> App::scenarioBindings() const {
  return scenarios::List(*dbContext_.BeginRO());
}

asio::awaitable<http::Response> App::scenariosHandler(http::Request& request) {
  // The bare path and the one with a trailing slash both mean the whole listing. Taking the bare
  // one here also keeps targetOf from a path shorter than its prefix.
  if (request.path == "/scenarios" || request.path == kPrefix) {
    if (request.method != "GET" && request.method != "HEAD") {
      co_return JsonMethodNotAllowed("GET");
    }
    auto bindings = scenarioBindings();
    if (!bindings) co_return JsonRefusal(500, "internalError", bindings.error().message());
    json::array list;
    for (const scenarios::Listed& binding : *bindings) list.push_back(listed(binding));
    co_return JsonAnswer(200,
                         json::object{{"presets", presetsJson()}, {"bindings", std::move(list)}});
  }

  const Target target = targetOf(request.path);
  if (target.kind == Target::Kind::none) {
    co_return JsonRefusal(404, "notFound",
                          "use /scenarios/default, /scenarios/personal-number/{personalNumber}"
                          " or /scenarios/order/{orderRef}");
  }
  if (request.method == "PUT") {
    // Only a personal number is checked for its form here; an order reference that matches no
    // order comes back from Set as unknownOrder.
    if (target.kind == Target::Kind::personalNumber && !orders::v6::IsPersonalNumber(target.key)) {
      co_return JsonRefusal(400, "invalidParameters", kMalformedNumber);
    }
    // The flag tells the parser whether the binding is for a personal number, so the same body may
    // be judged differently by target.
    auto binding =
        scenarios::ParseBinding(request.body, target.kind == Target::Kind::personalNumber);
    if (!binding) co_return JsonRefusal(400, "invalidParameters", binding.error().message());
    using Outcome = orders::ScenarioRunner::Outcome;
    // Two outcomes are refusals, a missing order as 404 and a finished one as 409; any other is
    // answered as success.
    const Outcome outcome = co_await orders_->Scenarios()->Set(target.name, *binding);
    if (outcome == Outcome::unknownOrder) {
      co_return JsonRefusal(404, "notFound", "no such order");
    }
    if (outcome == Outcome::finished) {
      co_return JsonRefusal(409, "conflict", "order already finished");
    }
    // The answer is built from the binding just parsed, without reading the stored one back.
    co_return JsonAnswer(200, listed(scenarios::ListedAsSet(target.name, *binding)));
  }
  if (request.method == "DELETE") {
    const auto outcome = co_await orders_->Scenarios()->Remove(target.name);
    // Every outcome but done is answered as 404.
    const bool removed = outcome == orders::ScenarioRunner::Outcome::done;
    if (!removed) co_return JsonRefusal(404, "notFound", "no scenario for " + target.name);
    co_return JsonAnswer(200, json::object{});
  }
  if (request.method == "GET" || request.method == "HEAD") {
    auto bindings = scenarioBindings();
    if (!bindings) co_return JsonRefusal(500, "internalError", bindings.error().message());
    // One binding is found by walking the full list and comparing stored names, so its answer has
    // the same form as its entry in the listing.
    for (const scenarios::Listed& binding : *bindings) {
      if (binding.target == target.name) co_return JsonAnswer(200, listed(binding));
    }
    co_return JsonRefusal(404, "notFound", "no scenario for " + target.name);
  }
  co_return JsonMethodNotAllowed("GET, PUT, DELETE");
}

}  // namespace velka::frontend
