# Developer entry points: make, make test, make bench, make demo.
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all setup release test bench demo package clean

all: setup release

setup:
	@scripts/setup

release: setup
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSW_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

test: setup
	@cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DSW_SANITIZE=ON \
		-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@cd build/asan && \
		ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

# BENCH_E2E=0 skips the end-to-end load figures (about a minute).
bench: release
	@build/release/sigwarden-bench $(BENCH_ARGS)
	@if [ "$(BENCH_E2E)" != 0 ]; then scripts/agent-load; scripts/relay-load; scripts/media-load; scripts/video-load; scripts/preview-load; scripts/web-load; scripts/thousand-load; fi
	@if [ "$(BENCH_E2E)" != 0 ] && [ -d build/release/web/root ]; then \
		SW_NODE_MODULES=build/release/web/npm/node_modules node bench/dashboard.mjs build/release/sigwarden build/release/web/root; fi

demo: release
	@scripts/demo

# build/sigwarden_<version>_<arch>.deb from the release build (packaging/install-test tries it in a
# fresh Debian 12 chroot).
package: release
	@packaging/build-deb build/release build

clean:
	rm -rf build
