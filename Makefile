# The two commands of the README: `make run` and `make test`. Both install the
# Debian packages the build needs when they are missing, then build.

BUILD      ?= build
GENERATOR  := Ninja
PACKAGES   := cmake ninja-build g++ libasio-dev libgtest-dev libgmock-dev \
              libbenchmark-dev iproute2 util-linux
CMAKE_ARGS := -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release

.PHONY: run test build deps bench clean

run: build
	exec ./$(BUILD)/server/velmorin-server

test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 600 -j 2

build: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD)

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

bench: build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD)
