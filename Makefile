# Front door for building and testing wrenrelay. `make test` works on a fresh
# machine: it installs what is missing, configures, builds and runs every test.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all deps configure test test-asan test-tsan sanitize bench fuzz demo install format clean

all: configure
	cmake --build $(BUILD) -j $(JOBS) --target wrenrelay

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DWRENRELAY_WERROR=ON $(CMAKE_FLAGS) >/dev/null

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# Address and undefined-behaviour sanitizers over every test.
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DWRENRELAY_SANITIZE=address,undefined"

# The thread sanitizer over the stream and end-to-end tests.
test-tsan:
	$(MAKE) configure BUILD=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DWRENRELAY_SANITIZE=thread"
	cmake --build build-tsan -j $(JOBS)
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 300 -L stream

sanitize: test-asan test-tsan

demo: all
	cmake --build $(BUILD) -j $(JOBS) --target wrenrelay-demo
	$(BUILD)/tests/wrenrelay-demo $(BUILD)/wrenrelay

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
