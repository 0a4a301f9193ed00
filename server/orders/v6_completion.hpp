#pragma once

#include <string>
#include <string_view>

#include "server/db/db.hpp"
#include "server/orders/v6_bodies.hpp"

// The completion data of API v6.0. Everything in it is derived from the
// order's stored values, so every collect of a complete order repeats it.
namespace velka::orders::v6 {

// The user's names are the fixed texts of v5.1. risk is "low" when asked
// for; stepUp.mrtd is true when mrtd was required.
CollectCompletionData NewCompletionData(const db::OrderEvent& order, const db::OrderOption& option);

// The device id of the personal number: Base64 of 24 bytes of its SHA-256,
// 32 characters, the same for every order of that number.
std::string Uhi(std::string_view personalNumber);

// A day between 2015-01-01 and 2024-12-31 chosen by the personal number, as
// "YYYY-MM-DDZ".
std::string BankIdIssueDate(std::string_view personalNumber);

// A well-formed XML signature document of the order: the user-visible and
// non-visible data as the relying party sent them (Base64) inside a
// bankIdSignedData object, with a digest of that object. The signature
// value is a stand-in that no key verifies.
std::string SignatureXml(const db::OrderEvent& order);

}  // namespace velka::orders::v6
