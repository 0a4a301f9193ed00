#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error/error.hpp"
#include "server/orders/user_names.hpp"

// The body of PUT /users/{personalNumber}: a JSON object with the members
// "givenName" and "surname" and no others.
namespace velka::frontend {

// The longest name, in bytes of UTF-8.
inline constexpr std::size_t kMaxNameLength = 100;

// The names the body gives, with name filled in ("givenName surname"). Each
// must be text of 1 to kMaxNameLength bytes, without control characters and
// not only spaces; the error names the member at fault.
ErrorOr<orders::UserNames> ParseUserNamesBody(std::string_view body);

}  // namespace velka::frontend
