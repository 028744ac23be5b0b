# The two commands of the README, and a few that help while developing.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
# Compiler-cache hits across checkouts of the tree (CI builds a fresh clone each time).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: run test deps build build-asan test-fast test-asan bench fuzz clean bundle

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DQUORLIN_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The agent's bundle, QuorlinAgent.app in the build folder: both programs and the Info.plist
# with the build number, version and update feed (BUNDLE_BUILD, BUNDLE_VERSION, UPDATE_FEED_URL).
BUNDLE_BUILD ?= 1
BUNDLE_VERSION ?= 0.1.0
UPDATE_FEED_URL ?= https://gravellion.quorlin.com/appcast/agent.xml
bundle: build
	scripts/make-bundle $(BUILD) $(BUILD)/QuorlinAgent.app $(BUNDLE_BUILD) $(BUNDLE_VERSION) $(UPDATE_FEED_URL)

run: build
	$(BUILD)/QuorlinAgent

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-fast test-asan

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
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
