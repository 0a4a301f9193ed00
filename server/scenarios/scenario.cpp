/*
 * Turns scenarios from JSON into checked structures and back, and holds the table of named
 * presets. ParseBinding takes either a preset name or separate parts; the parts go through
 * readParts and readList to one reader per item, and the first problem found is returned with the
 * path of its field. Encode and Decode are the stored form, and Decode runs the same checks as
 * user input, so whatever ToJson writes must be accepted by the readers. Tightening a reader can
 * therefore make scenarios already stored unreadable.
 */
#include "server/scenarios/scenario.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/core.h>

#include "server/scenarios/error_codes.hpp"

namespace velka::scenarios {

namespace json = boost::json;

namespace {

// Uses std::begin and std::end so that it takes plain arrays as well as initializer lists.
template <typename List>
bool contains(const List& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

Error fieldError(std::string_view field, std::string_view problem) {
  return Error(fmt::format("{}: {}", field, problem));
}

// Builds the path shown in messages: "personalNumbers.X" and "steps" give
// "personalNumbers.X.steps". At the top level the path is empty and the name stands alone, without
// a leading dot.
std::string join(std::string_view where, std::string_view name) {
  if (where.empty()) return std::string(name);
  return fmt::format("{}.{}", where, name);
}

// Each reader takes the field's path for its messages.
ErrorOr<const json::object*> readObject(const json::value& value, const std::string& field) {
  if (!value.is_object())
    return fieldError(field.empty() ? "scenario" : field, "must be an object");
  // Points into value, which must outlive the use of the result.
  return &value.get_object();
}

ErrorOr<std::string> readString(const json::value& value, const std::string& field) {
  if (!value.is_string()) return fieldError(field, "must be a string");
  return std::string(value.get_string());
}

// Whole numbers only: 2.0 and 1e3 are refused like 1.5, since a count
// written as a fraction is a mistake.
ErrorOr<int64_t> readCount(const json::value& value, const std::string& field, int64_t least) {
  int64_t count = 0;
  if (value.is_int64()) {
    count = value.get_int64();
  } else if (value.is_uint64()) {
    // The parser gives an unsigned value only for numbers above the int64 range, such as
    // 9223372036854775808. Numbers beyond the unsigned range as well arrive as doubles and get the
    // message below.
    return fieldError(field, "is too large");
  } else {
    return fieldError(field, "must be a whole number");
  }
  if (count < least) {
    return fieldError(
        field, least == 0 ? "must not be negative" : fmt::format("must be at least {}", least));
  }
  return count;
}

// Returns the first member not in the known list, or an empty Error, which callers test as
// success. Misspelt optional fields are caught here; otherwise they would be silently ignored.
Error unknownFields(const json::object& object, std::initializer_list<std::string_view> known,
                    std::string_view where) {
  for (const auto& member : object) {
    if (!contains(known, member.key()))
      return fieldError(join(where, member.key()), "unknown field");
  }
  return {};
}

// Reads one step. What it may hold depends on its status: a pending or failed step needs a hint
// code and a complete one must have none, and only a pending step may have collects or seconds.
ErrorOr<Step> readStep(const json::value& value, const std::string& where, bool last) {
  auto object = readObject(value, where);
  if (!object) return object.error();
  if (auto err = unknownFields(**object, {"status", "hintCode", "collects", "seconds"}, where))
    return err;
  Step step;
  const json::value* status = (*object)->if_contains("status");
  if (status == nullptr) return fieldError(join(where, "status"), "missing");
  auto statusText = readString(*status, join(where, "status"));
  if (!statusText) return statusText.error();
  step.status = *statusText;
  if (step.status != "pending" && step.status != "complete" && step.status != "failed") {
    return fieldError(
        join(where, "status"),
        fmt::format("unknown status \"{}\" (pending, complete or failed)", step.status));
  }
  // Steps after a final one could never be reached. The reverse is allowed: a list may end with a
  // pending step.
  if (!step.IsPending() && !last) {
    return fieldError(join(where, "status"), "only the last step may be complete or failed");
  }

  const json::value* hintCode = (*object)->if_contains("hintCode");
  const std::string hintField = join(where, "hintCode");
  if (step.status == "complete") {
    // Tests for the member itself, so even "hintCode": null is refused.
    if (hintCode != nullptr) return fieldError(hintField, "a complete step has no hint code");
  } else {
    if (hintCode == nullptr) return fieldError(hintField, "missing");
    auto code = readString(*hintCode, hintField);
    if (!code) return code.error();
    // Each status has its own list of codes, so a code known only for failed steps is refused on a
    // pending one.
    const bool known =
        step.IsPending() ? contains(kPendingHintCodes, *code) : contains(kFailedHintCodes, *code);
    if (!known) {
      return fieldError(hintField,
                        fmt::format("unknown hint code \"{}\" for a {} step", *code, step.status));
    }
    step.hintCode = *code;
  }

  const json::value* collects = (*object)->if_contains("collects");
  const json::value* seconds = (*object)->if_contains("seconds");
  // When both are given, the message names collects.
  if (!step.IsPending() && (collects != nullptr || seconds != nullptr)) {
    return fieldError(join(where, collects != nullptr ? "collects" : "seconds"),
                      "only a pending step lasts");
  }
  if (collects != nullptr) {
    auto count = readCount(*collects, join(where, "collects"), 1);
    if (!count) return count.error();
    step.collects = *count;
  }
  // For example, 1.2344 is kept as 1.234, and 0.0001, which would round to 0, as 0.001.
  if (seconds != nullptr) {
    const std::string field = join(where, "seconds");
    if (!seconds->is_number()) return fieldError(field, "must be a number");
    const double value = seconds->to_number<double>();
    // Written as a negation so that a NaN, for which every comparison is false, would be refused
    // too.
    if (!(value > 0)) return fieldError(field, "must be more than 0");
    if (value > kMaxStepSeconds) {
      return fieldError(field, fmt::format("must be at most {}", kMaxStepSeconds));
    }
    // Kept to whole milliseconds, in which a step's time is counted, and at
    // least one: the JSON library reads back every such number exactly as
    // it writes it, but not every double (9.223372036854775E-301 came back
    // two units in the last place off), and the stored form must read back
    // the same.
    step.seconds = std::max(std::round(value * 1000), 1.0) / 1000;
  }
  return step;
}

ErrorOr<InjectedError> readError(const json::value& value, const std::string& where) {
  auto object = readObject(value, where);
  if (!object) return object.error();
  if (auto err = unknownFields(**object, {"endpoint", "errorCode", "times", "skip"}, where))
    return err;
  InjectedError injected;
  // Both required strings take the same path through pointers to their members; the values are
  // checked only once both are present.
  for (auto [name, target] :
       {std::pair{"endpoint", &injected.endpoint}, std::pair{"errorCode", &injected.errorCode}}) {
    const json::value* field = (*object)->if_contains(name);
    if (field == nullptr) return fieldError(join(where, name), "missing");
    auto text = readString(*field, join(where, name));
    if (!text) return text.error();
    *target = *text;
  }
  if (!IsEndpoint(injected.endpoint)) {
    return fieldError(join(where, "endpoint"),
                      fmt::format("unknown endpoint \"{}\"", injected.endpoint));
  }
  if (!IsErrorCode(injected.errorCode)) {
    return fieldError(join(where, "errorCode"),
                      fmt::format("unknown error code \"{}\"", injected.errorCode));
  }
  // Optional: an absent field keeps the default of InjectedError. Zero is accepted, and times 0
  // makes an error that is never answered.
  for (auto [name, target] :
       {std::pair{"times", &injected.times}, std::pair{"skip", &injected.skip}}) {
    if (const json::value* field = (*object)->if_contains(name)) {
      auto count = readCount(*field, join(where, name), 0);
      if (!count) return count.error();
      *target = *count;
    }
  }
  return injected;
}

// Reads the array member `name` with readItem(item, path, isLast) into out;
// an absent member leaves out empty.
template <typename Item, typename ReadItem>
Error readList(const json::object& object, std::string_view where, std::string_view name,
               std::vector<Item>& out, ReadItem readItem) {
  const json::value* member = object.if_contains(name);
  if (member == nullptr) return {};
  const std::string field = join(where, name);
  if (!member->is_array()) return fieldError(field, "must be an array");
  const json::array& list = member->get_array();
  // The same limit holds for each list read here, errors as well as steps, and is checked before
  // any item is read.
  if (list.size() > kMaxSteps) {
    return fieldError(field, fmt::format("more than {} {}", kMaxSteps, name));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    // The path carries the index, as in "steps[2]". The last argument tells readStep whether a
    // final status may stand here.
    auto item = readItem(list[i], fmt::format("{}[{}]", field, i), i + 1 == list.size());
    if (!item) return item.error();
    out.push_back(std::move(*item));
  }
  return {};
}

// Reads steps, errors and delays, each optional. It does not look for unknown members;
// ParseBinding does that before calling it.
ErrorOr<Scenario> readParts(const json::object& object, std::string_view where) {
  Scenario scenario;
  if (auto err = readList(object, where, "steps", scenario.steps, readStep)) return err;
  // Errors have no rule about their position, so the flag for the last item is dropped.
  auto readOne = [](const json::value& value, const std::string& path, bool) {
    return readError(value, path);
  };
  if (auto err = readList(object, where, "errors", scenario.errors, readOne)) return err;
  if (const json::value* delays = object.if_contains("delays")) {
    const std::string field = join(where, "delays");
    auto map = readObject(*delays, field);
    if (!map) return map.error();
    for (const auto& member : **map) {
      const std::string name = join(field, member.key());
      if (!IsEndpoint(member.key())) {
        return fieldError(name, fmt::format("unknown endpoint \"{}\"", std::string(member.key())));
      }
      auto millis = readCount(member.value(), name, 0);
      if (!millis) return millis.error();
      // The limit itself is still accepted, and so is a delay of 0.
      if (*millis > kMaxDelayMillis) {
        return fieldError(name, fmt::format("more than {} milliseconds", kMaxDelayMillis));
      }
      scenario.delays[std::string(member.key())] = *millis;
    }
  }
  return scenario;
}

// Leaves out whatever is unset instead of writing null or an empty string, because readStep
// refuses a hint code on a complete step and a duration on a final one.
json::value stepToJson(const Step& step) {
  json::object object;
  object["status"] = step.status;
  if (!step.hintCode.empty()) object["hintCode"] = step.hintCode;
  if (step.collects) object["collects"] = *step.collects;
  if (step.seconds) {
    // Whole seconds as an integer: the library writes every double with an
    // exponent ("1E0").
    const double whole = std::floor(*step.seconds);
    // So 2.0 is written as 2 and 1.5 stays a double. The reader takes either kind of number.
    if (whole == *step.seconds) {
      object["seconds"] = static_cast<int64_t>(whole);
    } else {
      object["seconds"] = *step.seconds;
    }
  }
  return object;
}

json::array stepsToJson(const std::vector<Step>& steps) {
  json::array list;
  for (const Step& step : steps) list.push_back(stepToJson(step));
  return list;
}

// Sets neither collects nor seconds, so CollectLimit gives such a step one collect.
Step pendingStep(std::string_view hintCode) {
  return Step{.status = "pending", .hintCode = std::string(hintCode)};
}

// Builds the table behind Presets(). Stored scenarios refer to a preset by name alone, so changing
// one here changes bindings already stored, and renaming or removing one makes Decode fail for
// them.
std::vector<Scenario> makePresets() {
  std::vector<Scenario> presets;
  presets.push_back({.preset = "complete", .steps = {Step{.status = "complete"}}});
  presets.push_back({.preset = "normal",
                     .steps = {pendingStep("outstandingTransaction"), pendingStep("started"),
                               pendingStep("userSign"), Step{.status = "complete"}}});
  Scenario everyHint{.preset = "all-pending-hint-codes"};
  for (std::string_view code : kPendingHintCodes) everyHint.steps.push_back(pendingStep(code));
  everyHint.steps.push_back(Step{.status = "complete"});
  presets.push_back(std::move(everyHint));
  // One preset per failed hint code, named after the code. These share their names with the
  // presets above, and FindPreset returns the first match.
  for (std::string_view code : kFailedHintCodes) {
    presets.push_back({.preset = std::string(code),
                       .steps = {pendingStep("outstandingTransaction"),
                                 Step{.status = "failed", .hintCode = std::string(code)}}});
  }
  // Has no steps: it works through its errors alone, with the default times and skip.
  presets.push_back({.preset = "maintenance",
                     .errors = {InjectedError{.endpoint = "auth", .errorCode = "maintenance"},
                                InjectedError{.endpoint = "sign", .errorCode = "maintenance"}}});
  return presets;
}

}  // namespace

bool IsEndpoint(std::string_view name) { return contains(kEndpoints, name); }

// A collect count wins when both are given: collects 3 with seconds 5 gives 3. Seconds alone gives
// no limit by count, and a step with neither lasts one collect.
std::optional<int64_t> Step::CollectLimit() const {
  if (collects) return collects;
  if (seconds) return std::nullopt;
  return 1;
}

ErrorOr<Binding> ParseBinding(const json::value& value, bool allowOrders, std::string_view where) {
  auto object = readObject(value, std::string(where));
  if (!object) return object.error();
  Binding binding;
  const json::object& fields = **object;
  // Read ahead of the scenario because it may accompany both forms. When orders are not allowed
  // the member is left for unknownFields to refuse.
  if (allowOrders) {
    if (const json::value* orders = fields.if_contains("orders")) {
      // At least 1, since a binding with 0 orders would be used up from the start.
      auto count = readCount(*orders, join(where, "orders"), 1);
      if (!count) return count.error();
      binding.orders = *count;
    }
  }
  // A preset excludes the parts: steps, errors or delays beside it are refused as unknown fields.
  if (const json::value* preset = fields.if_contains("preset")) {
    const auto err = allowOrders ? unknownFields(fields, {"preset", "orders"}, where)
                                 : unknownFields(fields, {"preset"}, where);
    if (err) return err;
    auto name = readString(*preset, join(where, "preset"));
    if (!name) return name.error();
    const Scenario* found = FindPreset(*name);
    if (found == nullptr) {
      return fieldError(join(where, "preset"), fmt::format("unknown preset \"{}\"", *name));
    }
    // A copy that keeps the preset's name, by which ToJson later writes it.
    binding.scenario = *found;
    return binding;
  }
  const auto err = allowOrders
                       ? unknownFields(fields, {"steps", "errors", "delays", "orders"}, where)
                       : unknownFields(fields, {"steps", "errors", "delays"}, where);
  // An object with no members passes and gives an empty scenario, which ToJson writes as an empty
  // object again.
  if (err) return err;
  auto scenario = readParts(fields, where);
  if (!scenario) return scenario.error();
  binding.scenario = std::move(*scenario);
  return binding;
}

ErrorOr<Binding> ParseBinding(std::string_view text, bool allowOrders) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return Error(fmt::format("invalid JSON: {}", ec.message()));
  // With an empty path, messages start at the field itself, such as "steps[0].status: missing".
  return ParseBinding(value, allowOrders, "");
}

json::value ToJson(const Scenario& scenario) {
  json::object object;
  // Only the name is written, so steps, errors or delays changed on a scenario that still has a
  // preset name would be lost. Clear the name first to keep them.
  if (!scenario.preset.empty()) {
    object["preset"] = scenario.preset;
    return object;
  }
  // Empty lists are left out; an absent member reads back as an empty one.
  if (!scenario.steps.empty()) object["steps"] = stepsToJson(scenario.steps);
  if (!scenario.errors.empty()) {
    json::array errors;
    for (const InjectedError& injected : scenario.errors) {
      errors.push_back(json::object{{"endpoint", injected.endpoint},
                                    {"errorCode", injected.errorCode},
                                    {"times", injected.times},
                                    {"skip", injected.skip}});
    }
    object["errors"] = std::move(errors);
  }
  if (!scenario.delays.empty()) {
    json::object delays;
    for (const auto& [endpoint, millis] : scenario.delays) delays[endpoint] = millis;
    object["delays"] = std::move(delays);
  }
  return object;
}

std::string Encode(const Scenario& scenario) { return json::serialize(ToJson(scenario)); }

ErrorOr<Scenario> Decode(std::string_view stored) {
  // Orders are refused because the stored scenario does not hold them; the binding's row keeps
  // them in a column of its own.
  auto binding = ParseBinding(stored, false);
  if (!binding) return binding.error().Wrap("stored scenario");
  return std::move(binding->scenario);
}

// Writes the steps in full, even those taken from a preset, so unlike Encode the result does not
// depend on the preset table afterwards.
std::string EncodeSteps(const std::vector<Step>& steps) {
  return json::serialize(stepsToJson(steps));
}

ErrorOr<std::vector<Step>> DecodeSteps(std::string_view stored) {
  boost::system::error_code ec;
  json::value value = json::parse(stored, ec);
  if (ec) return Error(fmt::format("stored steps: {}", ec.message()));
  // Wrapped in an object so that the steps pass the same checks as in a full scenario, including
  // the length limit and the rule about the last step.
  auto scenario = readParts(json::object{{"steps", std::move(value)}}, "");
  if (!scenario) return scenario.error().Wrap("stored steps");
  return std::move(scenario->steps);
}

const std::vector<Scenario>& Presets() {
  // Built on the first call, which the language makes safe between threads, and constant from then
  // on. That keeps the pointers FindPreset returns valid.
  static const std::vector<Scenario> presets = makePresets();
  return presets;
}

// Returns null for an unknown name, which ParseBinding reports as an error.
const Scenario* FindPreset(std::string_view name) {
  for (const Scenario& preset : Presets()) {
    if (preset.preset == name) return &preset;
  }
  return nullptr;
}

}  // namespace velka::scenarios
