# The two commands of the README: `make run` and `make test`. Both install the
# Debian packages the build needs when they are missing, then build. Beside
# them, `make install` and `make package` (see the README's "Install").

BUILD      ?= build
GENERATOR  := Ninja
PACKAGES   := cmake ninja-build g++ libasio-dev libgtest-dev libgmock-dev \
              libbenchmark-dev iproute2 util-linux libcli11-dev \
              clang libclang-rt-14-dev llvm libboost1.74-dev nlohmann-json3-dev \
              help2man dpkg-dev file haproxy python3-pytest python3-venv clang-format \
              liburing-dev lintian systemd nftables libncurses-dev tmux zlib1g-dev wrk \
              libhiredis-dev redis-server redis-tools
CMAKE_ARGS := -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release

.PHONY: run test build deps web-deps bench bench-idle-gateway bench-gateway-history bench-page \
        bench-redis-tier microbench clean install package \
        test-release test-asan test-tsan test-fuzz fuzz leakcheck test-under-load client-deps \
        format format-check

# Where `make install` puts the programs, manual pages, documents and units.
PREFIX ?= /usr/local

# The build directories of the stages of `make test`, as CMakePresets.json
# names them (each stage is `cmake --workflow --preset NAME`).
STAGE_BUILDS := build build-asan build-tsan build-fuzz
# Seconds per fuzz target: a short run in `make test`, a long one in `make fuzz`.
FUZZ_TEST_SECONDS ?= 60
FUZZ_SECONDS      ?= 1800
# Calls of the long leak run: reduced in `make test`, full in `make leakcheck`.
LEAK_CALLS ?= 200000
# CPU-bound processes beside the tests in `make test-under-load`.
HOGS ?= 3

run: build
	exec ./$(BUILD)/server/velmorin-server

# First the layout check (seconds), then four stages, each a preset of CMakePresets.json with its own build directory,
# each saying how long it took (tests/run_stage.sh): the Release build with
# every test; the unit and end-to-end tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (the leak run among them, reduced); the
# concurrency tests under ThreadSanitizer; each fuzz target for
# FUZZ_TEST_SECONDS from its stored corpus.
test: format-check test-release test-asan test-tsan test-fuzz

test-release: deps web-deps client-deps
	@bash tests/run_stage.sh release

test-asan: deps
	@bash tests/run_stage.sh asan-ubsan

test-tsan: deps
	@bash tests/run_stage.sh tsan

test-fuzz: deps
	@bash tests/run_stage.sh fuzz $(FUZZ_TEST_SECONDS)

# Each fuzz target for FUZZ_SECONDS (default 30 minutes each).
fuzz: deps
	@bash tests/run_stage.sh fuzz $(FUZZ_SECONDS)

# The Release and ThreadSanitizer stages with HOGS CPU-bound processes beside
# them, as on a busy machine (tests/under_load.sh): a test that leans on timing
# instead of waiting for the state it needs fails here. Not part of `make test`.
test-under-load: deps
	@bash tests/under_load.sh $(HOGS)

# The long run of LEAK_CALLS calls under LeakSanitizer.
leakcheck: deps
	@bash tests/run_stage.sh leakcheck $(LEAK_CALLS)

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD)

# The programs into $(PREFIX)/bin, their manual pages, README and SECURITY
# into the documentation folder, the systemd units into $(PREFIX)/lib/systemd.
# DESTDIR=... stages everything below another root.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package $(BUILD)/velmorin_<version>_<architecture>.deb.
package: build
	cmake --build $(BUILD) --target package

# Whether every tracked C++ file is laid out as .clang-format says (with
# Debian's clang-format, whose version fixes the layout): checks only, a few
# seconds, fails naming each file that differs. `make format` rewrites them in
# place.
CXX_SOURCES = git ls-files -z '*.cpp' '*.h'
format-check: deps
	@$(CXX_SOURCES) | xargs -0 -r -n 16 -P "$$(nproc)" clang-format --dry-run --Werror

format: deps
	@$(CXX_SOURCES) | xargs -0 -r -n 16 -P "$$(nproc)" clang-format -i

# Installs only what is missing, so a machine that has everything never
# touches the network.
deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

# The web gateway's browser test: Debian's chromium (without the recommended
# extras) and the pinned playwright-core of web/test/package-lock.json, whose
# install scripts are not run. Installed only when missing.
web-deps:
	@if ! dpkg-query -W -f='$${Status}' chromium 2>/dev/null | grep -q "ok installed"; then \
	  echo "installing: chromium"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium; \
	fi
	@if ! command -v npm >/dev/null; then \
	  echo "installing: npm"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq npm; \
	fi
	@[ -d web/test/node_modules/playwright-core ] || \
	  (cd web/test && npm ci --ignore-scripts --no-audit --no-fund)

# The TypeScript client's pinned compiler (clients/js/package-lock.json),
# whose install scripts are not run. Installed only when missing.
client-deps: web-deps
	@[ -d clients/js/node_modules/typescript ] || \
	  (cd clients/js && npm ci --ignore-scripts --no-audit --no-fund)

# Side by side with Redis and iperf3 on loopback, in a private network
# namespace (needs root; installs redis-server, redis-tools and iperf3 when
# missing). DURATION=seconds per timed run.
bench: build
	bash bench/compare.sh $(BUILD)

# The web gateway standing still beside a 100,000-message history: its CPU
# time, and the server's (bench/idle_gateway.sh; needs root).
bench-idle-gateway: build
	bash bench/idle_gateway.sh $(BUILD)

# The web gateway beside a 100,000-message history: its memory and the
# server's, an idle stream's cost, and /api/history?limit=200 answers per
# second against the whole history's (bench/gateway_history.sh; needs root).
bench-gateway-history: build
	bash bench/gateway_history.sh $(BUILD)

# The chat page in headless chromium beside a 100,000-message history: the
# time until it shows the newest message, how many it renders, the memory of
# the gateway and the server (web/bench/page.mjs; needs root).
bench-page: build web-deps
	VELMORIN_SERVER_BINARY=$(BUILD)/server/velmorin-server VELMORIN_WEB_BINARY=$(BUILD)/web/velmorin-web \
	  VELMORIN_BENCH_BINARY=$(BUILD)/bench/velmorin-bench web/test/run_in_private_network.sh \
	  node web/bench/page.mjs

# The audience tier on Redis: the chat server's CPU with 24 gateways reading
# a replica fed by two relays, and a post's time from one gateway to a viewer
# on another (bench/redis_tier.sh; needs root).
bench-redis-tier: build
	bash bench/redis_tier.sh $(BUILD)

# The Google Benchmark programs of bench/micro.
microbench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD) $(STAGE_BUILDS)
