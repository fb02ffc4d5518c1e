# The README's two commands. Both install what is missing first, then build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CTEST_PARALLEL ?= $(JOBS)

.PHONY: setup configure build test run clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/test-peer-setup $(BUILD_DIR)/reference-peer
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(CTEST_PARALLEL) --timeout 600

run: build
	@scripts/run

clean:
	rm -rf $(BUILD_DIR)
