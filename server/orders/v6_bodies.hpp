/*
 * Holds the plain structs that v6.0 request bodies are decoded into and answers are encoded from,
 * each paired further down with a json::Describe specialization that ties its members to their
 * JSON names. The structs carry no checks of their own: for the request bodies, the validators
 * compare the decoded values with the rules. Each std::optional member is listed with kOmitEmpty
 * and each plain one without it, so the two halves have to be changed together. The
 * specializations stand outside the v6 namespace because they specialize a template of
 * velka::json, and each must be declared before code that decodes or encodes its type.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/describe.hpp"
#include "server/orders/bodies.hpp"

// The JSON records of relying-party API v6.0. Its auth and sign answer is
// the one of v5.1 (SignResponseBody).
namespace velka::orders::v6 {

// Nested in both kinds of request. Optional members keep "not sent" apart from a value that was
// sent, such as false.
struct RequestRequirement {
  std::optional<bool> PinCode;
  std::optional<bool> Mrtd;
  // When set, validation accepts only "class1" and "class2".
  std::optional<std::string> CardReader;
  // Each entry is a dotted number such as "1.2.3", or a prefix such as "1.2.*". An empty list
  // passes validation, since there is no entry to fail.
  std::optional<std::vector<std::string>> CertificatePolicies;
  // Auth and sign only: phone orders name the number at the top level.
  std::optional<std::string> PersonalNumber;
};

// The end user's device when the order is started from an app.
struct RequestApp {
  std::string AppIdentifier;
  std::string DeviceOS;
  std::string DeviceModelName;
  std::string DeviceIdentifier;
};

// The end user's device when the order is started from a web page.
struct RequestWeb {
  std::string ReferringDomain;
  std::string UserAgent;
  std::string DeviceIdentifier;
};

// The body of /rp/v6.0/auth and /rp/v6.0/sign.
struct AuthOrSignRequestBody {
  // Required. An empty text is refused as missing, and anything that is not an IPv4 or IPv6
  // address as invalid.
  std::string EndUserIp;
  std::optional<RequestRequirement> Requirement;
  // Base64, at most 40,000 characters, which must decode to UTF-8 text that is not empty. A sign
  // order must have it, an auth order may leave it out.
  std::optional<std::string> UserVisibleData;
  // Base64, at most 200,000 characters. The decoded bytes need not be text.
  std::optional<std::string> UserNonVisibleData;
  // When set, the only accepted value is "simpleMarkdownV1".
  std::optional<std::string> UserVisibleDataFormat;
  // When set, it must be an absolute URI, so a bare path is refused.
  std::optional<std::string> ReturnUrl;
  std::optional<bool> ReturnRisk;
  std::optional<RequestApp> App;
  std::optional<RequestWeb> Web;
};

// The body of /rp/v6.0/phone/auth and /rp/v6.0/phone/sign.
struct PhoneRequestBody {
  // Required here, unlike the optional number of an auth or sign order: twelve digits, optionally
  // followed by "ic" or "pc".
  std::string PersonalNumber;
  // Required, and either "user" or "RP", matched with regard to case.
  std::string CallInitiator;
  // ValidatePhone does not check the PersonalNumber inside it, because the number of a phone order
  // is the member above.
  std::optional<RequestRequirement> Requirement;
  std::optional<std::string> UserVisibleData;
  std::optional<std::string> UserNonVisibleData;
  std::optional<std::string> UserVisibleDataFormat;
  std::optional<bool> ReturnRisk;
};

struct PhoneResponseBody {
  std::string OrderRef;
};

// The body of /rp/v6.0/collect and of both cancels.
struct OrderRefRequestBody {
  // The collect handler refuses an empty reference before it looks for the order.
  std::string OrderRef;
};

// The answer of a cancel: an empty object.
struct CancelResponseBody {};

// Filled by NewCompletionData: the address comes from the order's stored EndUserIp, or is empty
// when there is none, and Uhi is computed from the personal number.
struct CompletionDevice {
  std::string IpAddress;
  std::string Uhi;
};

// NewCompletionData creates this only with Mrtd set to true. An order without the requirement has
// no StepUp at all, not one that says false.
struct CompletionStepUp {
  bool Mrtd = false;
};

// NewCompletionData fills this with designated initializers, which C++ requires in declaration
// order, so moving a member here means moving it there too. Signature and OcspResponse are already
// Base64 text when they arrive.
struct CollectCompletionData {
  CollectResponseCompletionDataUser User;
  CompletionDevice Device;
  std::string BankIdIssueDate;
  std::optional<CompletionStepUp> StepUp;  // only when the order required mrtd
  std::string Signature;
  std::string OcspResponse;
  std::optional<std::string> Risk;  // only when the order asked for it
};

// The collect handler sets CompletionData only when Status is "complete". For other states it
// stays unset.
struct CollectResponseBody {
  std::string OrderRef;
  std::string Status;
  std::optional<std::string> HintCode;
  std::optional<CollectCompletionData> CompletionData;
};

// Every refusal of API v6.0.
struct ErrorResponseBody {
  std::string ErrorCode;
  std::string Details;
};

}  // namespace velka::orders::v6

// The member pointers tie each JSON name to its field at compile time. A field added to the struct
// but not to this tuple still compiles, so nothing warns of the omission.
template <>
struct velka::json::Describe<velka::orders::v6::RequestRequirement> {
  using R = velka::orders::v6::RequestRequirement;
  static constexpr auto members =
      std::tuple{Member("pinCode", &R::PinCode, kOmitEmpty), Member("mrtd", &R::Mrtd, kOmitEmpty),
                 Member("cardReader", &R::CardReader, kOmitEmpty),
                 Member("certificatePolicies", &R::CertificatePolicies, kOmitEmpty),
                 Member("personalNumber", &R::PersonalNumber, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::v6::RequestApp> {
  using R = velka::orders::v6::RequestApp;
  static constexpr auto members =
      std::tuple{Member("appIdentifier", &R::AppIdentifier), Member("deviceOS", &R::DeviceOS),
                 Member("deviceModelName", &R::DeviceModelName),
                 Member("deviceIdentifier", &R::DeviceIdentifier)};
};

template <>
struct velka::json::Describe<velka::orders::v6::RequestWeb> {
  using R = velka::orders::v6::RequestWeb;
  static constexpr auto members =
      std::tuple{Member("referringDomain", &R::ReferringDomain), Member("userAgent", &R::UserAgent),
                 Member("deviceIdentifier", &R::DeviceIdentifier)};
};

template <>
struct velka::json::Describe<velka::orders::v6::AuthOrSignRequestBody> {
  using R = velka::orders::v6::AuthOrSignRequestBody;
  static constexpr auto members =
      std::tuple{Member("endUserIp", &R::EndUserIp),
                 Member("requirement", &R::Requirement, kOmitEmpty),
                 Member("userVisibleData", &R::UserVisibleData, kOmitEmpty),
                 Member("userNonVisibleData", &R::UserNonVisibleData, kOmitEmpty),
                 Member("userVisibleDataFormat", &R::UserVisibleDataFormat, kOmitEmpty),
                 Member("returnUrl", &R::ReturnUrl, kOmitEmpty),
                 Member("returnRisk", &R::ReturnRisk, kOmitEmpty),
                 Member("app", &R::App, kOmitEmpty),
                 Member("web", &R::Web, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::v6::PhoneRequestBody> {
  using R = velka::orders::v6::PhoneRequestBody;
  static constexpr auto members =
      std::tuple{Member("personalNumber", &R::PersonalNumber),
                 Member("callInitiator", &R::CallInitiator),
                 Member("requirement", &R::Requirement, kOmitEmpty),
                 Member("userVisibleData", &R::UserVisibleData, kOmitEmpty),
                 Member("userNonVisibleData", &R::UserNonVisibleData, kOmitEmpty),
                 Member("userVisibleDataFormat", &R::UserVisibleDataFormat, kOmitEmpty),
                 Member("returnRisk", &R::ReturnRisk, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::v6::PhoneResponseBody> {
  static constexpr auto members =
      std::tuple{Member("orderRef", &velka::orders::v6::PhoneResponseBody::OrderRef)};
};

template <>
struct velka::json::Describe<velka::orders::v6::OrderRefRequestBody> {
  static constexpr auto members =
      std::tuple{Member("orderRef", &velka::orders::v6::OrderRefRequestBody::OrderRef)};
};

// The tuple is empty because the struct has no fields, but the specialization still has to exist
// for the type to be described.
template <>
struct velka::json::Describe<velka::orders::v6::CancelResponseBody> {
  static constexpr auto members = std::tuple<>{};
};

template <>
struct velka::json::Describe<velka::orders::v6::CompletionDevice> {
  using R = velka::orders::v6::CompletionDevice;
  static constexpr auto members =
      std::tuple{Member("ipAddress", &R::IpAddress), Member("uhi", &R::Uhi)};
};

template <>
struct velka::json::Describe<velka::orders::v6::CompletionStepUp> {
  static constexpr auto members =
      std::tuple{Member("mrtd", &velka::orders::v6::CompletionStepUp::Mrtd)};
};

template <>
struct velka::json::Describe<velka::orders::v6::CollectCompletionData> {
  using R = velka::orders::v6::CollectCompletionData;
  // StepUp and Risk are the only two that may be absent. The others are plain members and are
  // listed without kOmitEmpty.
  static constexpr auto members = std::tuple{Member("user", &R::User),
                                             Member("device", &R::Device),
                                             Member("bankIdIssueDate", &R::BankIdIssueDate),
                                             Member("stepUp", &R::StepUp, kOmitEmpty),
                                             Member("signature", &R::Signature),
                                             Member("ocspResponse", &R::OcspResponse),
                                             Member("risk", &R::Risk, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::v6::CollectResponseBody> {
  using R = velka::orders::v6::CollectResponseBody;
  // The handler copies the hint code and completion data in as optionals, and kOmitEmpty applies
  // to both.
  static constexpr auto members =
      std::tuple{Member("orderRef", &R::OrderRef), Member("status", &R::Status),
                 Member("hintCode", &R::HintCode, kOmitEmpty),
                 Member("completionData", &R::CompletionData, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::v6::ErrorResponseBody> {
  using R = velka::orders::v6::ErrorResponseBody;
  static constexpr auto members =
      std::tuple{Member("errorCode", &R::ErrorCode), Member("details", &R::Details)};
};
