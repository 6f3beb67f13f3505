# The README's commands. Every target installs the Debian packages it needs first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build release run test asan bench microbench clean

all: build

deps:
	@./scripts/install-deps

# The test build: crash points compiled in.
build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_CRASH_POINTS=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# What users run: optimised, no test hooks.
release: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)

run: release
	mkdir -p data
	./build-release/bin/database -c config/database.ini

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVEL_SANITIZE=ON -DQUARVEL_CRASH_POINTS=ON -DQUARVEL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The standard load runs in one table (scripts/bench --help; e.g. BENCH_ARGS="--runs 3").
BENCH_ARGS ?=
bench: release
	cmake -S . -B build-release -DQUARVEL_BENCH=ON
	cmake --build build-release -j $(JOBS)
	./scripts/bench --bin build-release/bin $(BENCH_ARGS)

microbench: release
	cmake -S . -B build-release -DQUARVEL_BENCH=ON
	cmake --build build-release -j $(JOBS)
	./build-release/bench/micro_bench

clean:
	rm -rf build build-release build-asan
