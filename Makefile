# make demo   install what is missing, build a release build, run the demo end to end
# make test   install what is missing, build with AddressSanitizer + UBSan, run every test
# make test-tsan   the concurrency tests under ThreadSanitizer
# make bench  the benchmarks (release build)
# make fuzz   the libFuzzer targets (clang)
# make fuzz-run   every fuzz target for FUZZ_SECONDS (600) from its seeds, three at a time
# make install PREFIX=dir   install libzav.so, the headers, zav.pc and the CMake package
# make check-install   build C99 programs against an installed copy (pkg-config, find_package)
# make default   the configuration a plain CMake build gets (Release, tests and examples on)

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
CMAKE ?= cmake
CTEST ?= ctest
# Each test runs once: a failure fails the suite. CTEST_REPEAT='--repeat until-pass:2' runs a
# failing test once more (its first failure stays in the output), to tell a rare fault from a
# steady one.
CTEST_REPEAT ?=

.PHONY: all deps demo test test-tsan bench fuzz fuzz-run install check-install default clean

all: demo

deps:
	./scripts/install-deps

# The release build is the configuration a plain CMake build gets (Release, tests and examples
# on, warnings as errors): the demo and the install build only what they need of it, and
# make default builds the rest, so the library is compiled once for all three.
build/release/build.ninja: | deps
	$(CMAKE) -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_WERROR=ON

DEMO_TARGETS = zav zav_demo zav-send zav-recv zav-find

demo: deps build/release/build.ninja
	$(CMAKE) --build build/release -j $(JOBS) --target $(DEMO_TARGETS)
	./examples/run-demo build/release

build/test/build.ninja: | deps
	$(CMAKE) -S . -B build/test -G Ninja -DZAV_SANITIZE=ON -DZAV_WERROR=ON

test: deps build/test/build.ninja
	$(CMAKE) --build build/test -j $(JOBS)
	cd build/test && $(CTEST) --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_REPEAT)

build/tsan/build.ninja: | deps
	$(CMAKE) -S . -B build/tsan -G Ninja -DZAV_TSAN=ON -DZAV_BUILD_EXAMPLES=OFF -DZAV_WERROR=ON

# ThreadSanitizer cannot map its shadow memory under the wide address-space randomisation of
# recent kernels, so the tests run with randomisation off for their own processes.
test-tsan: deps build/tsan/build.ninja
	$(CMAKE) --build build/tsan -j $(JOBS)
	cd build/tsan && setarch $$(uname -m) -R $(CTEST) --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_REPEAT)

build/bench/build.ninja: | deps
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_TESTS=OFF \
	  -DZAV_BUILD_BENCH=ON -DZAV_WERROR=ON

bench: deps build/bench/build.ninja
	$(CMAKE) --build build/bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	@echo "== Kestrel round trip"; build/bench/examples/kestrel_roundtrip 3
	@echo "== 1080p59.94 sender/receiver pairs"; ./bench/pairs.sh build/bench

build/fuzz/build.ninja: | deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B build/fuzz -G Ninja -DZAV_SANITIZE=ON \
	  -DZAV_BUILD_TESTS=OFF -DZAV_BUILD_EXAMPLES=OFF -DZAV_BUILD_FUZZ=ON

fuzz: deps build/fuzz/build.ninja
	$(CMAKE) --build build/fuzz -j $(JOBS)

FUZZ_SECONDS ?= 600
fuzz-run: fuzz
	./fuzz/run -t $(FUZZ_SECONDS) -j 3 -b build/fuzz

install: deps build/release/build.ninja
	$(CMAKE) --build build/release -j $(JOBS) --target zav
	$(CMAKE) --install build/release --prefix $(PREFIX)

check-install: deps build/release/build.ninja
	$(CMAKE) --build build/release -j $(JOBS) --target zav
	./tests/install/check-install build/release

# What someone building from source gets with no options but the build type, with warnings as
# errors so that the optimiser's warnings at -O3 cannot creep back in: every target of the
# release build.
default: deps build/release/build.ninja
	$(CMAKE) --build build/release -j $(JOBS)

clean:
	rm -rf build
