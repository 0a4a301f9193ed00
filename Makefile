# make run   - install what is missing, build, start the server here (ARGS=... are passed on)
# make test  - install what is missing, build, run every test
# make build - configure and build into build/ (the server binary is build/velka)
# make bench - build and run the benchmarks

BUILD_DIR ?= build
CMAKE_ARGS ?=
ARGS ?=

.PHONY: setup build run test bench clean

setup:
	@scripts/setup

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR)

run: setup build
	./$(BUILD_DIR)/velka $(ARGS)

test: setup build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

bench: setup build
	./$(BUILD_DIR)/bench/velka_bench

clean:
	rm -rf $(BUILD_DIR)
