#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/error/error.hpp"

// What a relying party's test suite asks of its orders: the steps an order
// walks through, the errors some calls answer instead of their result, and
// how long answers wait. A scenario is written as JSON, either a named
// preset or the three parts themselves.
namespace velka::scenarios {

// The order API's calls a scenario can make fail or wait.
inline constexpr std::string_view kEndpoints[] = {"auth",       "sign",    "phone/auth",
                                                  "phone/sign", "collect", "cancel"};
bool IsEndpoint(std::string_view name);

// The hint codes a pending step may give, and those a failed step may end with.
inline constexpr std::string_view kPendingHintCodes[] = {
    "outstandingTransaction", "noClient", "started", "userCallConfirm", "userMrtd", "userSign"};
inline constexpr std::string_view kFailedHintCodes[] = {"expiredTransaction",
                                                        "certificateErr",
                                                        "userCancel",
                                                        "cancelled",
                                                        "startFailed",
                                                        "userDeclinedCall",
                                                        "notSupportedByUserApp",
                                                        "transactionRiskBlocked"};

struct Step {
  std::string status;    // "pending", "complete" or "failed"
  std::string hintCode;  // none for "complete"
  // A pending step ends after this many collects, or after this many
  // seconds, whichever comes first; with neither it lasts one collect.
  std::optional<int64_t> collects;
  std::optional<double> seconds;

  bool IsPending() const { return status == "pending"; }
  // The collects it lasts, if a count ends it.
  std::optional<int64_t> CollectLimit() const;
  friend bool operator==(const Step&, const Step&) = default;
};

// The next `times` calls of the endpoint, after `skip` that pass, answer
// the error instead of their result.
struct InjectedError {
  std::string endpoint;
  std::string errorCode;
  int64_t times = 1;
  int64_t skip = 0;
  friend bool operator==(const InjectedError&, const InjectedError&) = default;
};

struct Scenario {
  std::string preset;  // its name when the scenario was given as a preset
  std::vector<Step> steps;
  std::vector<InjectedError> errors;
  std::map<std::string, int64_t> delays;  // endpoint: milliseconds
  friend bool operator==(const Scenario&, const Scenario&) = default;
};

// The most steps a scenario takes, and the longest delay and step.
inline constexpr size_t kMaxSteps = 100;
inline constexpr int64_t kMaxDelayMillis = 60'000;
inline constexpr double kMaxStepSeconds = 24 * 60 * 60;

// A scenario as set for a personal number, which may hold for its next
// orders only.
struct Binding {
  Scenario scenario;
  std::optional<int64_t> orders;
};

// Reads a scenario from JSON. With allowOrders the top-level "orders"
// count is taken too. The error names the field at fault, for example
// `steps[2].hintCode: unknown hint code "x"`.
ErrorOr<Binding> ParseBinding(std::string_view json, bool allowOrders);
ErrorOr<Binding> ParseBinding(const boost::json::value& json, bool allowOrders,
                              std::string_view where);

// The stored form: {"preset":NAME} for a preset, otherwise the parts that
// are not empty.
std::string Encode(const Scenario& scenario);
boost::json::value ToJson(const Scenario& scenario);
// The stored form read back; a preset is expanded.
ErrorOr<Scenario> Decode(std::string_view stored);

// The steps alone, as an order keeps them.
std::string EncodeSteps(const std::vector<Step>& steps);
ErrorOr<std::vector<Step>> DecodeSteps(std::string_view stored);

// The presets, in the order they are listed.
const std::vector<Scenario>& Presets();
const Scenario* FindPreset(std::string_view name);

}  // namespace velka::scenarios
