#pragma once

#include "platform/error/error.hpp"

namespace velka::main {

// Raises the process's soft limit on open files to its hard limit, so that
// the server holds as many connections as the system lets it. The error
// names the call that failed and why.
Error RaiseOpenFilesLimit();

}  // namespace velka::main
