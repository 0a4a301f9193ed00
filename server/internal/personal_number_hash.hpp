#pragma once

#include <cstdint>
#include <string_view>

namespace velka::internal {

// 64-bit FNV-1a over the bytes of the text. A number's app is known by it
// (the app rows' synthetic hash, the admin console), and the names and the
// certificate issue date made up for a number are drawn from it, so it must
// stay the same for a number from one run and one version to the next.
uint64_t PersonalNumberHash(std::string_view personalNumber);

}  // namespace velka::internal
