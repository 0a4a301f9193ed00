#pragma once

#include <string_view>

#include "platform/error/error.hpp"
#include "server/orders/v6_bodies.hpp"

// The checks of API v6.0 request values. Each returns no error for a request
// that can make an order, or the first problem found as the "details" of a
// 400 invalidParameters answer: "Missing X" for a required value that is
// absent or empty, "Invalid X" for one that is malformed, X being the
// member's path ("requirement.personalNumber").
namespace velka::orders::v6 {

// Twelve digits, optionally followed by "ic" or "pc": Velka's suffixes that
// complete an order by themselves stay usable through v6.0.
bool IsPersonalNumber(std::string_view text);

// flow is "auth" or "sign"; sign requires userVisibleData.
Error ValidateAuthOrSign(const AuthOrSignRequestBody& body, std::string_view flow);
Error ValidatePhone(const PhoneRequestBody& body, std::string_view flow);
// v5.1 took the personal number at the top of an auth or sign body, v6.0
// takes it in requirement: one sent the old way is refused rather than
// dropped, so that the order does not quietly start for any number.
Error ValidateNoTopLevelPersonalNumber(std::string_view requestBody);

}  // namespace velka::orders::v6
