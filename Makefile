# Tavrin: make run | make desktop | make test | make bench | make sanitize
SHELL := /bin/bash
NPROC := $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros

CMAKE_FLAGS := -G Ninja -DCMAKE_CXX_COMPILER=g++
# GoogleTest shards per suite in the Debug build; 0 gives every case its own CTest test (set when
# build/ is first configured; .ci/run asks for shards to save a process start per case).
TEST_SHARDS ?= 0

.PHONY: deps configure configure-release build run desktop test bench sanitize sanitize-address sanitize-thread clean

deps:
	@scripts/install-deps

build/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_TEST_SHARDS=$(TEST_SHARDS)

configure: deps build/build.ninja

# The program a user runs is optimised (with symbols, so a profile names its functions) and
# lives in its own folder, its interface built beside it; the tests keep the Debug build above.
build-release/build.ninja: CMakeLists.txt | deps
	cmake -S . -B build-release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF

configure-release: deps build-release/build.ninja

build: configure
	cmake --build build -j $(NPROC)

# Builds what is missing and serves the dashboard on http://127.0.0.1:51874 in the
# foreground (default data folder, or TAVRIN_DATA_DIR); Ctrl-C stops it.
run: configure-release
	cmake --build build-release -j $(NPROC) --target tavrin-server
	build-release/tavrin-server

# Builds what is missing and opens the desktop application's window: build-release/Tavrin
# starts the backend itself (data folder ~/.local/share/Tavrin Vessa) and stops it when it quits.
desktop: configure-release
	cmake --build build-release -j $(NPROC) --target Tavrin
	build-release/Tavrin

test: build
	cd build && ctest --output-on-failure -j $(NPROC)

bench: deps
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=ON
	cmake --build build-bench --target benchmarks -j $(NPROC)
	@set -e; for b in build-bench/bench/bench_*; do echo "== $$(basename $$b)"; $$b --benchmark_min_time=0.2; done

sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=address
	cmake --build build-asan -j $(NPROC)
	cd build-asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(NPROC)

sanitize-thread: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=thread
	cmake --build build-tsan -j $(NPROC)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$(CURDIR)/tests/sanitizers/tsan.supp ctest --output-on-failure -j $(NPROC)

clean:
	rm -rf build build-release build-bench build-asan build-tsan
