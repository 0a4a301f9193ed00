# Builds the browser files into dist/ with npm, run as
#   cmake -DNPM=... -DFRONTEND_DIR=... -P npm_build.cmake
# The pinned packages are installed first, but only when node_modules is
# missing or older than package-lock.json. npm writes
# node_modules/.package-lock.json at every install, which makes it the stamp;
# it lives beside node_modules, so every build directory shares it.

set(lock "${FRONTEND_DIR}/package-lock.json")
set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")

if(NOT EXISTS "${installed}" OR "${lock}" IS_NEWER_THAN "${installed}")
  message(STATUS "npm ci in ${FRONTEND_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${FRONTEND_DIR}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()

execute_process(
  COMMAND "${NPM}" run --silent build
  WORKING_DIRECTORY "${FRONTEND_DIR}"
  COMMAND_ERROR_IS_FATAL ANY)
