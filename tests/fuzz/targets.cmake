# The fuzz targets: tests/fuzz/<name>_fuzz.cpp, each with its seed corpus in
# tests/fuzz/corpus/<name>/ and, where one helps, a dictionary <name>.dict.
# Read by the clang fuzz build (tests/fuzz/CMakeLists.txt) and by the normal
# build, which replays each seed corpus as a test.
set(VELKA_FUZZ_TARGETS
  json
  http
  qr
  pem
  command_line
  template
  markdown
  scenario
  user_names
  duration
  listen_address
)
