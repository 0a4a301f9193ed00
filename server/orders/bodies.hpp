/*
 * Holds the request and answer records of the order calls as plain structs, then tells the JSON
 * layer which member belongs to which field. Each record has a Describe specialization whose tuple
 * pairs a JSON name with a pointer to a field, so a call such as json::Decode<CollectRequestBody>
 * needs only the record's type. Struct and tuple are kept in step by hand: a field left out of the
 * tuple still compiles but has no JSON name here. Fields of type std::optional carry kOmitEmpty,
 * plain strings do not.
 */
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/json/describe.hpp"

// The JSON records of the order API.
namespace velka::orders {

// An optional field keeps a missing member apart from an empty text. EndUserIp is a plain string
// and has no such second state.
struct AuthRequestBody {
  std::optional<std::string> PersonalNumber;
  std::string EndUserIp;
  std::optional<std::string> UserVisibleData;
  std::optional<std::string> UserNonVisibleData;
  std::optional<std::string> UserVisibleDataFormat;
};

// As AuthRequestBody, but the text to sign is always stored, "" when missing.
struct SignRequestBody {
  std::optional<std::string> PersonalNumber;
  std::string EndUserIp;
  std::string UserVisibleData;
  std::optional<std::string> UserNonVisibleData;
  std::optional<std::string> UserVisibleDataFormat;
};

struct SignResponseBody {
  std::string OrderRef;
  std::string AutoStartToken;
  std::string QRStartToken;
  std::string QRStartSecret;
};

// Orders::cancelHandler decodes its body into this record as well, so a change made here for
// collect also changes what the v5.1 cancel call reads.
struct CollectRequestBody {
  std::string OrderRef;
};

struct CollectResponseCompletionDataUser {
  std::string PersonalNumber;
  std::string Name;
  std::string GivenName;
  std::string Surname;
};

struct CollectResponseCompletionDataDevice {
  std::string IpAddress;
};

struct CollectResponseCompletionDataCert {
  std::string NotBefore;
  std::string NotAfter;
};

// The user, device and certificate parts are held by value, so they exist whenever this record
// does. Whether there is any completion data at all is decided one level up, by the optional in
// CollectResponseBody.
struct CollectResponseCompletionData {
  CollectResponseCompletionDataUser User;
  CollectResponseCompletionDataDevice Device;
  CollectResponseCompletionDataCert Cert;
  std::string Signature;
  std::string OcspResponse;
};

// Nothing in the type ties HintCode or CompletionData to Status; the code that fills the record
// has to keep the three consistent.
struct CollectResponseBody {
  std::string OrderRef;
  std::string Status;
  std::optional<std::string> HintCode;
  std::optional<CollectResponseCompletionData> CompletionData;
};

}  // namespace velka::orders

template <>
struct velka::json::Describe<velka::orders::AuthRequestBody> {
  using R = velka::orders::AuthRequestBody;
  static constexpr auto members = std::tuple{
      Member("personalNumber", &R::PersonalNumber, kOmitEmpty), Member("endUserIp", &R::EndUserIp),
      Member("userVisibleData", &R::UserVisibleData, kOmitEmpty),
      Member("userNonVisibleData", &R::UserNonVisibleData, kOmitEmpty),
      Member("userVisibleDataFormat", &R::UserVisibleDataFormat, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::SignRequestBody> {
  using R = velka::orders::SignRequestBody;
  // Differs from the AuthRequestBody tuple in one entry: userVisibleData has no kOmitEmpty, to
  // match its plain string field.
  static constexpr auto members =
      std::tuple{Member("personalNumber", &R::PersonalNumber, kOmitEmpty),
                 Member("endUserIp", &R::EndUserIp), Member("userVisibleData", &R::UserVisibleData),
                 Member("userNonVisibleData", &R::UserNonVisibleData, kOmitEmpty),
                 Member("userVisibleDataFormat", &R::UserVisibleDataFormat, kOmitEmpty)};
};

template <>
struct velka::json::Describe<velka::orders::SignResponseBody> {
  using R = velka::orders::SignResponseBody;
  // JSON names are spelled out, not derived from the fields: lowering the first letter of
  // QRStartToken would give "qRStartToken". RecordingCalls looks up "orderRef" in answers by its
  // own literal, so a rename here must be made there too.
  static constexpr auto members = std::tuple{
      Member("orderRef", &R::OrderRef), Member("autoStartToken", &R::AutoStartToken),
      Member("qrStartToken", &R::QRStartToken), Member("qrStartSecret", &R::QRStartSecret)};
};

template <>
struct velka::json::Describe<velka::orders::CollectRequestBody> {
  static constexpr auto members =
      std::tuple{Member("orderRef", &velka::orders::CollectRequestBody::OrderRef)};
};

template <>
struct velka::json::Describe<velka::orders::CollectResponseCompletionDataUser> {
  using R = velka::orders::CollectResponseCompletionDataUser;
  static constexpr auto members =
      std::tuple{Member("personalNumber", &R::PersonalNumber), Member("name", &R::Name),
                 Member("givenName", &R::GivenName), Member("surname", &R::Surname)};
};

template <>
struct velka::json::Describe<velka::orders::CollectResponseCompletionDataDevice> {
  static constexpr auto members = std::tuple{
      Member("ipAddress", &velka::orders::CollectResponseCompletionDataDevice::IpAddress)};
};

template <>
struct velka::json::Describe<velka::orders::CollectResponseCompletionDataCert> {
  using R = velka::orders::CollectResponseCompletionDataCert;
  static constexpr auto members =
      std::tuple{Member("notBefore", &R::NotBefore), Member("notAfter", &R::NotAfter)};
};

template <>
struct velka::json::Describe<velka::orders::CollectResponseCompletionData> {
  using R = velka::orders::CollectResponseCompletionData;
  // The first three entries point at records, not strings, so they rely on the Describe
  // specializations of those records above.
  static constexpr auto members =
      std::tuple{Member("user", &R::User), Member("device", &R::Device), Member("cert", &R::Cert),
                 Member("signature", &R::Signature), Member("ocspResponse", &R::OcspResponse)};
};

template <>
struct velka::json::Describe<velka::orders::CollectResponseBody> {
  using R = velka::orders::CollectResponseBody;
  static constexpr auto members =
      std::tuple{Member("orderRef", &R::OrderRef), Member("status", &R::Status),
                 Member("hintCode", &R::HintCode, kOmitEmpty),
                 Member("completionData", &R::CompletionData, kOmitEmpty)};
};
