# The README's commands. Every target installs the Debian packages it needs first.
# Every target builds with warnings as errors (QUARVEL_WERROR); a plain CMake
# build leaves them warnings.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The clang that `make clang` builds with: the newest installed of 16 and later,
# else clang-16 (installed by the target).
CLANG ?= $(or $(shell for v in 19 18 17 16; do command -v clang++-$$v >/dev/null && { echo clang++-$$v; break; }; done),clang++-16)

.PHONY: all deps build release run test asan tsan bench microbench clang package check-readme fuzz powercut clean

all: build

deps:
	@./scripts/install-deps

# The test build: crash points compiled in, tests and load programs built.
build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_CRASH_POINTS=ON -DQUARVEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# What users run: optimised, no test hooks, only the programs.
release: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF -DQUARVEL_BENCH=OFF -DQUARVEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)

run: release
	mkdir -p data
	./build-release/bin/database -c config/database.ini

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON -DQUARVEL_CRASH_POINTS=ON -DQUARVEL_BENCH=OFF -DQUARVEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Data races: the suite under ThreadSanitizer. halt_on_error makes the first
# report fail its test instead of scrolling past.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_TSAN=ON -DQUARVEL_CRASH_POINTS=ON -DQUARVEL_BENCH=OFF -DQUARVEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The standard load runs in one table (scripts/bench --help; e.g. BENCH_ARGS="--runs 3"). The
# benchmarks are added to build-release here; `make release` alone builds the programs only.
BENCH_ARGS ?=
bench: release
	./scripts/install-deps bench
	cmake -S . -B build-release -DQUARVEL_BENCH=ON
	cmake --build build-release -j $(JOBS)
	./scripts/bench --bin build-release/bin $(BENCH_ARGS)

microbench: release
	./scripts/install-deps bench
	cmake -S . -B build-release -DQUARVEL_BENCH=ON
	cmake --build build-release -j $(JOBS)
	./build-release/bench/micro_bench

# The test build made with clang, and its tests.
# A build directory made with another clang is started afresh: CMake would drop
# the options below when it resets its cache for the new compiler.
clang: deps
	./scripts/install-deps clang
	@if [ -f build-clang/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*$(CLANG)$$' build-clang/CMakeCache.txt; then \
	  echo "build-clang was made with another compiler; starting it afresh"; rm -rf build-clang; fi
	cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_CRASH_POINTS=ON -DQUARVEL_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=$(CLANG) -DCMAKE_C_COMPILER=$(subst clang++,clang,$(CLANG)) $(CMAKE_FLAGS)
	cmake --build build-clang -j $(JOBS)
	ctest --test-dir build-clang --output-on-failure -j $(JOBS)

# A Debian package of the release programs (build-package/quarvel_*.deb),
# unpacked and started once to check it.
package: deps
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF -DQUARVEL_BENCH=OFF -DQUARVEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack -G DEB
	./packaging/check-package build-package/quarvel_*.deb

# Runs the README's quick start from this tree on a scratch data directory.
check-readme: deps
	./scripts/check-readme

# libFuzzer targets (clang 19, ASan and UBSan): each replays its regression
# inputs and seeds, then fuzzes for FUZZ_SECONDS (0: the replay only).
FUZZ_SECONDS ?= 30
fuzz:
	@./scripts/install-deps fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DQUARVEL_FUZZ=ON -DQUARVEL_TESTS=OFF -DQUARVEL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	./scripts/run-fuzzers $(FUZZ_SECONDS)

# The simulated power cut, long: POWERCUT_LIVES server lives, each cut at a
# random point (seeds printed; POWERCUT_SEED repeats a run).
POWERCUT_LIVES ?= 300
powercut: build
	QUARVEL_POWERCUT_LIVES=$(POWERCUT_LIVES) ./build/tests/server_tests --gtest_filter='PowerCut.*'

clean:
	rm -rf build build-release build-asan build-tsan build-clang build-package build-fuzz
