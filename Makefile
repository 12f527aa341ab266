# dravo: build, test, demo and benchmarks.
#   make demo   builds the optimized Linux tree and runs the main job
#   make test   installs missing packages (as root), builds both targets, runs every suite and the demo
#   make bench  runs the benchmark suite
SHELL := /bin/bash
JOBS ?= $(shell nproc)
WINEPREFIX ?= $(CURDIR)/build-win32/wineprefix
export WINEPREFIX
export WINEDEBUG ?= -all
export WINEDLLOVERRIDES ?= mscoree,mshtml=

.PHONY: all demo test test-demo test-linux test-win32 test-tsan test-thread-safety bench fuzz build-fuzz deps deps-build build build-asan build-tsan build-win32 clean

all: build

deps:
	@bash scripts/deps.sh all

deps-build:
	@bash scripts/deps.sh build

build: deps-build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDRAVO_TESTS=OFF >/dev/null
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDRAVO_SANITIZE=ON -DDRAVO_TOOLS=ON >/dev/null
	cmake --build build-asan -j $(JOBS)

build-win32: deps
	cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/scripts/wine-run.sh >/dev/null
	cmake --build build-win32 -j $(JOBS)

test-linux: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure

# The white-box suite again under ThreadSanitizer (a report fails the run). Left out: the handle
# test whose sessions of two kinds share the low 32 bits of their addresses in TSan's heap (a
# handle matched by its low bits then names the other session).
build-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVO_TSAN=ON -DDRAVO_TOOLS=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS) --target dravo_tests

test-tsan: build-tsan
	cd build-tsan && if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./tests/dravo_tests --gtest_brief=1 > tsan.log 2>&1; then grep -E "^\[(==========|  PASSED  )\]" tsan.log | tail -n 2; else grep -A60 -E 'WARNING: ThreadSanitizer|Failure' tsan.log \
	  | head -n 200; tail -n 5 tsan.log; exit 1; fi

# clang's lock analysis (-Wthread-safety) over the record path and the headers it includes:
# compile only, a few seconds. Any finding fails the run.
# tests/thread_safety/must_fail.cpp holds code the analysis must refuse, one case at a time.
THREAD_SAFETY_SOURCES := $(sort $(wildcard src/record/*.cpp))
THREAD_SAFETY_FLAGS := -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -Iinclude -Isrc
test-thread-safety: deps
	printf '%s\n' $(THREAD_SAFETY_SOURCES) | xargs -P $(JOBS) -n 1 clang++ $(THREAD_SAFETY_FLAGS)
	@for c in 1 2 3; do \
	  if out=$$(clang++ $(THREAD_SAFETY_FLAGS) -DTHREAD_SAFETY_CASE=$$c tests/thread_safety/must_fail.cpp 2>&1) \
	     || ! grep -q 'Werror,-Wthread-safety' <<< "$$out"; then \
	    echo "thread-safety analysis: case $$c of tests/thread_safety/must_fail.cpp was not refused by it"; \
	    echo "$$out" | head -n 20; exit 1; fi; \
	done
	@echo "thread-safety analysis of $(words $(THREAD_SAFETY_SOURCES)) files: clean; its 3 must-fail cases refused"

test-win32: build-win32
	bash scripts/wine-setup.sh
	cd build-win32 && ctest --output-on-failure

test: test-thread-safety test-linux test-tsan test-win32 test-demo

demo: build
	./build/tools/dravoctl/dravoctl demo

# The demo from the optimized tree at three speeds (tmpfs as fast as it goes, every camera's rate
# capped, one core); each must pass.
test-demo: build
	bash tests/tools/demo_runs.sh build/tools/dravoctl/dravoctl

bench: build
	bash bench/run.sh

# libFuzzer targets (clang): FUZZ_SECONDS per target, FUZZ_JOBS jobs each (see fuzz/run.sh).
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVO_FUZZ=ON \
	  -DDRAVO_TESTS=OFF -DDRAVO_TOOLS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)

fuzz: build-fuzz
	bash fuzz/run.sh

clean:
	rm -rf build build-asan build-tsan build-win32 build-fuzz
