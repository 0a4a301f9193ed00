#pragma once

#include <cstdint>
#include <string>

#include "server/db/types.hpp"

// The user_name table, append-only like the rest of the store: the names a
// tester gave a personal number. The newest row of a number is the one in
// effect; a row without names takes them back.
namespace velka::db {

struct UserName {
  int64_t UserNameId = 0;
  TimePoint UserNameTime{};
  std::string PersonalNumber;
  NullString GivenName;
  NullString Surname;

  friend bool operator==(const UserName&, const UserName&) = default;
};

}  // namespace velka::db
