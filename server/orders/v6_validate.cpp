/*
 * Checks decoded v6.0 request bodies and returns the first fault found as an Error that names the
 * JSON member, or an empty Error, which tests as false, when there is none. The two public
 * validators check their own required members first and share the helpers for the requirement and
 * the texts. ValidateNoTopLevelPersonalNumber works on the raw JSON instead, because
 * AuthOrSignRequestBody has no field in which a misplaced number would show.
 */
#include "server/orders/v6_validate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "platform/ascii/ascii.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/value.hpp"
#include "platform/utf8/utf8.hpp"

namespace velka::orders::v6 {
namespace {

// Lengths of the Base64 texts, as the service limits them.
constexpr std::size_t kMaxUserVisibleData = 40'000;
// The limits count Base64 characters, not decoded bytes: 200,000 characters hold at most 150,000
// bytes, and 40,000 hold 30,000.
constexpr std::size_t kMaxUserNonVisibleData = 200'000;

// Does not depend on the locale and, unlike std::isdigit, is defined for negative char values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error missing(std::string_view member) { return Error("Missing " + std::string(member)); }
Error invalid(std::string_view member) { return Error("Invalid " + std::string(member)); }

bool isIpAddress(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two. Only the return value matters; the
  // parsed bytes are dropped.
  unsigned char address[16];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// A policy object identifier ("1.2.752.78.1.5"), or a prefix of them ending
// in ".*".
bool isPolicy(std::string_view text) {
  // "1.2.*" is checked as "1.2". A lone ".*" leaves an empty text and fails, and so does "1.*.5",
  // because a star is accepted only at the end.
  if (text.ends_with(".*")) text.remove_suffix(2);
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || c == '.'; });
}

// Padded standard Base64 of at most max characters, without line breaks.
std::optional<std::string> base64Text(std::string_view text, std::size_t max) {
  // The size is checked first so that an oversized text is never decoded. An empty text also
  // fails, which makes a member that was sent empty invalid instead of absent.
  if (text.empty() || text.size() > max) return std::nullopt;
  return base64::Decode(text, "");
}

Error validateRequirement(const std::optional<RequestRequirement>& requirement,
                          bool withPersonalNumber) {
  if (!requirement) return {};
  if (requirement->CardReader && *requirement->CardReader != "class1" &&
      *requirement->CardReader != "class2") {
    return invalid("requirement.cardReader");
  }
  if (requirement->CertificatePolicies &&
      !std::all_of(requirement->CertificatePolicies->begin(),
                   requirement->CertificatePolicies->end(),
                   [](const std::string& policy) { return isPolicy(policy); })) {
    return invalid("requirement.certificatePolicies");
  }
  // False for phone orders, whose number is a top-level member that ValidatePhone checks itself.
  if (withPersonalNumber && requirement->PersonalNumber &&
      !IsPersonalNumber(*requirement->PersonalNumber)) {
    return invalid("requirement.personalNumber");
  }
  return {};
}

// The texts both kinds of request carry; sign requires the visible one.
template <typename Body>
Error validateTexts(const Body& body, std::string_view flow) {
  // For sign, an absent and an empty text are both reported as missing. For auth, an absent one
  // passes and an empty one is reported as invalid below.
  if (flow == "sign" && body.UserVisibleData.value_or("").empty()) {
    return missing("userVisibleData");
  }
  if (body.UserVisibleData) {
    auto text = base64Text(*body.UserVisibleData, kMaxUserVisibleData);
    // The UTF-8 check applies to the decoded bytes. The non-visible data has no such check, so it
    // may be binary.
    if (!text || text->empty() || !utf8::IsValid(*text)) return invalid("userVisibleData");
  }
  if (body.UserNonVisibleData && !base64Text(*body.UserNonVisibleData, kMaxUserNonVisibleData)) {
    return invalid("userNonVisibleData");
  }
  if (body.UserVisibleDataFormat && *body.UserVisibleDataFormat != "simpleMarkdownV1") {
    return invalid("userVisibleDataFormat");
  }
  return {};
}

}  // namespace

bool IsPersonalNumber(std::string_view text) {
  // At most one suffix is removed: twelve digits followed by "pc" pass, but followed by "icpc"
  // they leave fourteen characters and fail.
  if (text.ends_with("ic") || text.ends_with("pc")) text.remove_suffix(2);
  return text.size() == 12 && std::all_of(text.begin(), text.end(), isDigit);
}

// The order of the checks decides which fault is reported when a body has several.
Error ValidateAuthOrSign(const AuthOrSignRequestBody& body, std::string_view flow) {
  if (body.EndUserIp.empty()) return missing("endUserIp");
  if (!isIpAddress(body.EndUserIp)) return invalid("endUserIp");
  if (auto err = validateRequirement(body.Requirement, true)) return err;
  if (auto err = validateTexts(body, flow)) return err;
  // The absolute-URI grammar needs a scheme and has no fragment, so "/done" and a URL ending in
  // "#top" are both refused.
  if (body.ReturnUrl && !boost::urls::parse_absolute_uri(*body.ReturnUrl)) {
    return invalid("returnUrl");
  }
  return {};
}

Error ValidatePhone(const PhoneRequestBody& body, std::string_view flow) {
  if (body.PersonalNumber.empty()) return missing("personalNumber");
  if (!IsPersonalNumber(body.PersonalNumber)) return invalid("personalNumber");
  if (body.CallInitiator.empty()) return missing("callInitiator");
  if (body.CallInitiator != "user" && body.CallInitiator != "RP") return invalid("callInitiator");
  if (auto err = validateRequirement(body.Requirement, false)) return err;
  return validateTexts(body, flow);
}

Error ValidateNoTopLevelPersonalNumber(std::string_view requestBody) {
  auto body = json::ParseFirstValue(requestBody);
  // Text that does not parse passes this check, which looks for one misplaced member and does not
  // report syntax errors.
  if (!body) return {};
  // Only the outermost members are compared, so a number inside requirement is not matched.
  for (const auto& member : body->members) {
    // Member names match without regard to case when no exact one does.
    if (ascii::EqualFold(member.name, "personalNumber")) {
      return Error("Invalid personalNumber: v6.0 takes it as requirement.personalNumber");
    }
  }
  return {};
}

}  // namespace velka::orders::v6
