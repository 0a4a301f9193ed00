# make run   - install what is missing, build, start the server here (ARGS=... are passed on)
# make test  - install what is missing, build, run every test
# make build - configure and build into build/ (the server binary is build/velka)
# make bench - build and run the benchmarks
# make test-sanitize - every test against an AddressSanitizer + UBSan build (build-sanitize/)
# make test-tsan     - every test against a ThreadSanitizer build (build-tsan/)
# make fuzz-build - build the fuzz targets with clang (build-fuzz/), run each over its seeds once
# make fuzz  - the same, then fuzz with each target for FUZZ_SECONDS (180)
# make image - build the container image velka:latest with podman (BASE=... another Debian 12 base)
# make test-image - build the image, run it and complete an order against it (not part of make test)

BUILD_DIR ?= build
CMAKE_ARGS ?=
ARGS ?=
FUZZ_SECONDS ?= 180
BASE ?=

.PHONY: setup build run test test-sanitize test-tsan bench fuzz-build fuzz image test-image clean

setup:
	@scripts/setup

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR)

run: setup build
	./$(BUILD_DIR)/velka $(ARGS)

# On a failure the end of the run repeats what the failed tests said.
test: setup build
	ctest --test-dir $(BUILD_DIR) --output-on-failure || \
	  { scripts/failed-test-output $(BUILD_DIR); exit 1; }

# A sanitizer's finding ends the process that made it, so the test fails.
test-sanitize: setup
	cmake -S . -B build-sanitize -G Ninja -DVELKA_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build build-sanitize
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-sanitize --output-on-failure || \
	  { scripts/failed-test-output build-sanitize; exit 1; }

test-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DVELKA_TSAN=ON $(CMAKE_ARGS)
	cmake --build build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure || \
	  { scripts/failed-test-output build-tsan; exit 1; }

bench: setup build
	./$(BUILD_DIR)/bench/velka_bench

# The server's own library built with clang for libFuzzer, and the targets
# linked against it; each runs once over its seed corpus, so that a target
# that builds but cannot start fails here (CI runs this).
fuzz-build: setup
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVELKA_FUZZ=ON $(CMAKE_ARGS)
	cmake --build build-fuzz
	FUZZ_SECONDS=0 tests/fuzz/run.sh

# One target after the other, each for FUZZ_SECONDS (tests/fuzz/run.sh).
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) tests/fuzz/run.sh

# Installs podman when missing; without a registry the base is made with
# debootstrap (scripts/image).
image:
	scripts/image $(BASE)

test-image: image
	tests/image/image_test.sh velka:latest

clean:
	rm -rf $(BUILD_DIR) build-sanitize build-tsan build-fuzz
