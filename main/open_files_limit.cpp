/*
 * Lifts the process's descriptor limit through getrlimit and setrlimit; main calls it before
 * opening the database and treats an error as a warning only.
 */
#include "main/open_files_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace velka::main {

Error RaiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(fmt::format("getrlimit: {}", std::strerror(errno)));
  }
  if (limit.rlim_cur == limit.rlim_max) return Error{};
  // Kept for the error text, since the next line overwrites rlim_cur.
  const rlim_t soft = limit.rlim_cur;
  // Going up to the hard limit, and no further, needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(
        fmt::format("setrlimit from {} to {}: {}", soft, limit.rlim_max, std::strerror(errno)));
  }
  return Error{};
}

}  // namespace velka::main
