#include "server/internal/personal_number_hash.hpp"

namespace velka::internal {

uint64_t PersonalNumberHash(std::string_view personalNumber) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a 64 offset basis
  for (unsigned char byte : personalNumber) {
    hash ^= byte;
    hash *= 1099511628211ULL;  // FNV-1a 64 prime
  }
  return hash;
}

}  // namespace velka::internal
