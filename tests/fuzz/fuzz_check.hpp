#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A property of a parser's output that must hold for every input. When it
// does not, the run stops like a crash: libFuzzer keeps the input, and the
// corpus replay in the normal test run fails.
namespace velka::fuzz {

inline void Require(bool holds, std::string_view what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
  }
}

}  // namespace velka::fuzz
