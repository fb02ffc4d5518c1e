# The README's two commands. Both install what is missing first, then build.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CTEST_PARALLEL ?= $(JOBS)

.PHONY: setup configure build test run bench clean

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

# Every benchmark in bench/, one after another (the chunk and download benchmarks also run the reference peer).
bench: build
	@scripts/test-peer-setup $(BUILD_DIR)/reference-peer
	@for b in blake3_bench secure_channel_bench dht_bench search_bench chunk_bench share_bench download_bench stream_bench; do echo "== $$b"; $(BUILD_DIR)/bench/$$b || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
