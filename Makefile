# Entry points: `make run` builds the daemon alone in the release
# configuration and starts it in the foreground (Ctrl-C at its prompt stops
# the daemon with status 1, which make reports as "Error 1", ending with
# status 2; `exit` at the prompt ends with 0; RUN_ARGS
# are added to its command line, e.g. RUN_ARGS="-s http_server_port=6680"
# for the web console); `make daemon` only builds it; `make test` builds the
# sanitizer configuration and runs every test; `make test-tsan` runs them
# again under ThreadSanitizer,
# `make test-release` in an optimized build without sanitizers and
# `make test-clang` built by clang 14 with the sanitizers; `make bench` builds
# and runs the benchmarks; `make fuzz` builds the fuzz targets with clang 14
# and libFuzzer and runs each for FUZZ_SECONDS (default 60; FUZZ_TARGETS
# picks some, FUZZ_JOBS runs several side by side). CI runs `make test`,
# which replays every fuzz corpus. `make clean` removes the build trees but
# the daemon's state where `make run` runs it (kxsd.ini, its key and
# certificate, rights files, logs, caches: all that the build does not make
# in build/release/src/opt/kxsd), and names what it kept; `make distclean`
# removes that too (scripts/clean-build).
#
# Packages (scripts/install-deps): `make run` and `make daemon` install
# what the daemon needs to build and run (`deps-daemon`); the test targets,
# `make bench`, `make fuzz` and `make release` install that and the test
# toolchain and peers (`deps`).

JOBS        ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR    := build/test
TSAN_DIR    := build/tsan
TREL_DIR    := build/test-release
CLANG_DIR   := build/clang
FUZZ_DIR    := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_JOBS   ?= 1
RUN_ARGS    ?=
CLANG_CC    := clang-14
CLANG_CXX   := clang++-14
CMAKE_GEN   := -G Ninja
CCACHE      := $(shell command -v ccache 2>/dev/null)
CMAKE_EXTRA := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))
# Warnings are errors where CI and developers build (the test and fuzz
# targets); the daemon's own builds (run, daemon, release, bench) warn, so
# that another compiler's new warning does not stop a user's build.
WERROR      := -DKX_WERROR=ON
NO_WERROR   := -DKX_WERROR=OFF

.PHONY: all deps deps-daemon daemon-conf release-conf release daemon run test test-tsan test-release test-clang fuzz bench clean \
        distclean

all: release

deps:
	@scripts/install-deps test

deps-daemon:
	@scripts/install-deps daemon

# The release configuration as the daemon alone needs it (a tree that has
# the benchmarks keeps them).
daemon-conf: deps-daemon
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) $(CMAKE_EXTRA) $(NO_WERROR) -DCMAKE_BUILD_TYPE=Release

# The same tree with the benchmarks.
release-conf: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) $(CMAKE_EXTRA) $(NO_WERROR) -DCMAKE_BUILD_TYPE=Release -DKX_BENCH=ON

# Everything of the release configuration, benchmarks included.
release: release-conf
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The daemon and what it links, nothing else.
daemon: daemon-conf
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target kxsd

run: daemon
	cd $(RELEASE_DIR)/src/opt/kxsd && exec ./kxsd $(RUN_ARGS)

test: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) $(CMAKE_EXTRA) $(WERROR) -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# Death tests (suites named *Death*) are left out here: the thread sanitizer
# takes over the faults they expect, and forks of threaded processes are not
# supported under it. They run in `make test`.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) $(CMAKE_EXTRA) $(WERROR) -DCMAKE_BUILD_TYPE=Debug -DKX_TSAN=ON -DKX_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -E 'Death'

test-release: deps
	cmake -S . -B $(TREL_DIR) $(CMAKE_GEN) $(CMAKE_EXTRA) $(WERROR) -DCMAKE_BUILD_TYPE=Release -DKX_TESTS=ON
	cmake --build $(TREL_DIR) -j $(JOBS)
	cd $(TREL_DIR) && ctest --output-on-failure -j $(JOBS)

test-clang: deps
	cmake -S . -B $(CLANG_DIR) $(CMAKE_GEN) $(CMAKE_EXTRA) $(WERROR) -DCMAKE_C_COMPILER=$(CLANG_CC) \
		-DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON -DKX_TESTS=ON
	cmake --build $(CLANG_DIR) -j $(JOBS)
	cd $(CLANG_DIR) && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) $(CMAKE_EXTRA) $(WERROR) -DCMAKE_C_COMPILER=$(CLANG_CC) \
		-DCMAKE_CXX_COMPILER=$(CLANG_CXX) -DCMAKE_BUILD_TYPE=Debug -DKX_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_TARGETS)

bench: release-conf
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target benchmarks
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

clean:
	@scripts/clean-build

distclean:
	@scripts/clean-build --all
