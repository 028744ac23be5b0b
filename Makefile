# The two commands of the README, and a few that help while developing.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
# Compiler-cache hits across checkouts of the tree (CI builds a fresh clone each time).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: run install programs test deps build build-asan build-tsan test-fast test-asan test-tsan bench fuzz clean bundle tidy

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DQUORLIN_SANITIZE=ON

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DQUORLIN_TSAN=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The ThreadSanitizer pass covers the programs of the layers, the loopback edge, the products and
# the composition root; the desktop, the launcher and the whole-process tests stay out.
TSAN_PROGRAMS ?= platform net mcp store account localai gravellion lumtara recents render apps app
empty :=
space := $(empty) $(empty)
TSAN_LABELS = ^($(subst $(space),|,$(strip $(TSAN_PROGRAMS))))$$

build-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(addprefix test_,$(TSAN_PROGRAMS))

# The agent's bundle, QuorlinAgent.app in the build folder: both programs and the Info.plist
# with the build number, version and update feed (BUNDLE_BUILD, BUNDLE_VERSION, UPDATE_FEED_URL).
BUNDLE_BUILD ?= 1
BUNDLE_VERSION ?= 0.1.0
UPDATE_FEED_URL ?= https://gravellion.quorlin.com/appcast/agent.xml
bundle: programs
	scripts/make-bundle $(BUILD) $(BUILD)/QuorlinAgent.app $(BUNDLE_BUILD) $(BUNDLE_VERSION) $(UPDATE_FEED_URL)

# Only the agent and the launcher: the agent needs nothing else to run, and the tests and
# benchmarks are most of the build.
PROGRAMS := QuorlinAgent quorlin-mcp-launcher
PREFIX ?= $(HOME)/.local

programs: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

# The agent prints where it serves and how a client connects on its first line of standard error.
run: programs
	$(BUILD)/QuorlinAgent

# Both programs in $(PREFIX)/bin, the desktop entry and the icon under $(PREFIX)/share: a Release
# build of its own, without the tests, installed stripped (the debug information is for
# developing, and ten times the program's size).
RELEASE_BUILD ?= build-release

$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLIN_TESTS=OFF -DQUORLIN_BENCH=OFF

install: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target $(PROGRAMS)
	cmake --install $(RELEASE_BUILD) --component agent --prefix "$(abspath $(PREFIX))" --strip

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# Without address randomisation: clang 14's ThreadSanitizer stops at "unexpected memory mapping"
# on kernels that randomise mmap wider than 28 bits (vm.mmap_rnd_bits), and runs on any without it.
test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'

test: test-fast test-asan test-tsan

# clang-tidy over the whole tree (.clang-tidy): some two hours of processor time, so it
# stays out of `make test`.
tidy: deps
	JOBS=$(JOBS) scripts/check-tidy

bench: build
	@command -v npm >/dev/null && sh bench/mcp-ts-sdk/install $(BUILD) >/dev/null 2>&1 || echo "bench: the TypeScript SDK servers are left out (npm or the registry missing)"
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DQUORLIN_FUZZ=ON -DQUORLIN_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for f in $(FUZZ_BUILD)/fuzz/fuzz_*; do \
	  echo "fuzz: $$f for $(FUZZ_SECONDS)s"; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 fuzz/corpus/$$(basename $$f) || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-tidy
