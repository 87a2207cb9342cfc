# Front door for building and testing wrenrelay. `make test` works on a fresh
# machine: it installs what is missing, configures, builds and runs every test.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
# The homeserver tier mostly waits for its login turns; a few at a time do.
HOMESERVER_JOBS ?= 4

.PHONY: all deps configure test test-homeserver test-asan test-tsan sanitize bench fuzz demo install format clean

all: configure
	cmake --build $(BUILD) -j $(JOBS) --target wrenrelay wrenrelay-keys

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DWRENRELAY_WERROR=ON $(CMAKE_FLAGS) >/dev/null

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# The tests labelled "homeserver" against a real Synapse that
# scripts/test-homeserver sets up in $(BUILD)/homeserver and starts; one line
# and nothing else when ../shared/homeserver is absent. `make test` runs them
# too, and there they skip.
test-homeserver:
	BUILD=$(BUILD) JOBS=$(HOMESERVER_JOBS) scripts/test-homeserver

# Address and undefined-behaviour sanitizers over every test.
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DWRENRELAY_SANITIZE=address,undefined"

# The thread sanitizer over the stream and end-to-end tests.
test-tsan:
	$(MAKE) configure BUILD=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DWRENRELAY_SANITIZE=thread"
	cmake --build build-tsan -j $(JOBS) --target stream-tests
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 300 -L stream

sanitize: test-asan test-tsan

# Every benchmark on a Release build of its own (bench/README.md). The stand-ins
# of the test support library need BUILD_TESTING; -Wno-restrict silences a
# false positive of GCC 12 at -O3 in std::string (GCC bug 105329).
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DWRENRELAY_BENCH=ON -DBUILD_TESTING=ON \
	  -DWRENRELAY_WERROR=ON -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
	cmake --build build-bench -j $(JOBS) --target benchmarks
	build-bench/bench/streamBench
	build-bench/bench/signingBench
	build-bench/bench/relayThroughput
	build-bench/bench/xChatPath
	build-bench/bench/mediaPath
	build-bench/bench/encryptedRoom

# Each libFuzzer target for FUZZ_SECONDS on its seeds, grown in build-fuzz (the
# committed corpus is only read). A crash leaves its input in
# build-fuzz/artifacts/<target>/ and fails the run after every target has had
# its turn; keep such an input in fuzz/regressions/<target>/. A streamRecords
# input reaches the 1 MiB record limit through its repeated stretch
# (fuzz/invariants.h), so its inputs stay small.
fuzz:
	WRENRELAY_WITH_CLANG=1 scripts/install-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DWRENRELAY_FUZZ=ON -DBUILD_TESTING=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENRELAY_WERROR=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target textFieldsFuzz streamRecordsFuzz matrixAnswersFuzz \
	  dmEventsPageFuzz xChatPagesFuzz xChatHelperAnswerFuzz oauth2TokensFuzz keyAnswersFuzz \
	  activityRecordsFuzz
	@failed=0; \
	for run in textFields:4096 streamRecords:8192 matrixAnswers:4096 dmEventsPage:8192 \
	  xChatPages:8192 xChatHelperAnswer:8192 oauth2Tokens:4096 keyAnswers:4096 \
	  activityRecords:8192; do \
	  target=$${run%%:*}; maxLen=$${run#*:}; \
	  corpus=build-fuzz/corpus/$$target; artifacts=build-fuzz/artifacts/$$target; \
	  mkdir -p $$corpus $$artifacts; cp fuzz/corpus/$$target/* $$corpus/; \
	  echo "fuzz: $$target for $(FUZZ_SECONDS) s"; \
	  UBSAN_OPTIONS=print_stacktrace=1 build-fuzz/fuzz/$${target}Fuzz -max_len=$$maxLen \
	    -max_total_time=$(FUZZ_SECONDS) -timeout=30 -dict=fuzz/json.dict \
	    -artifact_prefix=$$artifacts/ -print_final_stats=1 $$corpus || failed=1; \
	done; \
	exit $$failed

# The user-stream intake, then the dm_events intake, then the x_chat intake.
demo: all
	cmake --build $(BUILD) -j $(JOBS) --target wrenrelay-demo wrenrelay-demo-dm-events \
	  wrenrelay-demo-x-chat
	$(BUILD)/tests/wrenrelay-demo $(BUILD)/wrenrelay
	$(BUILD)/tests/wrenrelay-demo-dm-events $(BUILD)/wrenrelay
	$(BUILD)/tests/wrenrelay-demo-x-chat $(BUILD)/wrenrelay
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/test-homeserver demo

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
