# The page templates and the browser files built by npm, compiled into
# velka_lib as byte arrays. Included from the top-level CMakeLists.txt once
# velka_lib exists, so that the generated source belongs to the same directory.

set(VELKA_FRONTEND_DIR ${CMAKE_CURRENT_LIST_DIR})

set(VELKA_FRONTEND_TEMPLATES
  templates/base.html
  templates/app.html
  templates/authOrSign.html
  templates/privacy.html
  templates/adminBase.html
  templates/adminSessions.html
  templates/adminSessionsHelper.html
  templates/adminSessionsEvents.html
  templates/adminSessionsChanges.html
  templates/adminMoreSessions.html
  templates/adminSessionCard.html
  templates/adminScenarios.html
  templates/adminNav.html
  templates/adminOrder.html
  templates/adminOrderEvents.html
  templates/adminOrders.html
  templates/adminOrdersList.html
  templates/adminRequests.html
  templates/adminRequestsList.html
  templates/adminReview.html
  templates/adminReviewList.html
  templates/start.html
)

# What build.mjs writes.
set(VELKA_FRONTEND_DIST
  dist/velka-client.js
  dist/output.js
  dist/output.css
  dist/dummy.txt
)

# What build.mjs reads besides the templates (Tailwind scans them for classes).
set(VELKA_FRONTEND_SOURCES
  package.json
  package-lock.json
  build.mjs
  tailwind.config.cjs
  src/input.css
  src/input-server.js
  src/velka-client/velka-client.js
  src/velka-client/client-state.js
  src/velka-client/velka-client.html
  src/velka-client/velka-client.css
)

list(TRANSFORM VELKA_FRONTEND_TEMPLATES PREPEND ${VELKA_FRONTEND_DIR}/ OUTPUT_VARIABLE velka_templates_abs)
list(TRANSFORM VELKA_FRONTEND_DIST PREPEND ${VELKA_FRONTEND_DIR}/ OUTPUT_VARIABLE velka_dist_abs)
list(TRANSFORM VELKA_FRONTEND_SOURCES PREPEND ${VELKA_FRONTEND_DIR}/ OUTPUT_VARIABLE velka_frontend_sources_abs)

find_program(VELKA_NPM npm REQUIRED)

add_custom_command(
  OUTPUT ${velka_dist_abs}
  COMMAND ${CMAKE_COMMAND} -DNPM=${VELKA_NPM} -DFRONTEND_DIR=${VELKA_FRONTEND_DIR}
          -P ${VELKA_FRONTEND_DIR}/npm_build.cmake
  DEPENDS ${velka_frontend_sources_abs} ${velka_templates_abs} ${VELKA_FRONTEND_DIR}/npm_build.cmake
  COMMENT "Building the browser files with npm"
  VERBATIM)

# A host tool that writes the embedded files as one C++ source.
add_executable(velka_generate_embedded ${VELKA_FRONTEND_DIR}/generate_embedded.cpp)
target_link_libraries(velka_generate_embedded PRIVATE velka_options)

set(velka_embedded_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/server/frontend/embedded_files.cpp)
add_custom_command(
  OUTPUT ${velka_embedded_cpp}
  COMMAND velka_generate_embedded ${velka_embedded_cpp} ${VELKA_FRONTEND_DIR}
          ${VELKA_FRONTEND_TEMPLATES} ${VELKA_FRONTEND_DIST}
  DEPENDS velka_generate_embedded ${velka_templates_abs} ${velka_dist_abs}
  COMMENT "Embedding the templates and browser files"
  VERBATIM)

target_sources(velka_lib PRIVATE ${VELKA_FRONTEND_DIR}/embedded.hpp ${velka_embedded_cpp})
