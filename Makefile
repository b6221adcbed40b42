# Kestrane: build, test and demo entry points.
BUILD ?= build
# The same sources under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the fuzz targets linked with libFuzzer: each build in a directory of its own.
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all build deps configure test test-release test-sanitize fuzz demo bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

$(SANITIZE_BUILD)/build.ninja:
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_SANITIZE=ON >/dev/null

$(FUZZ_BUILD)/build.ninja:
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_FUZZ=ON >/dev/null

configure: $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The Release suite, then the whole suite again under the sanitizers, then
# every fuzz corpus replayed through that build (the Release run leaves the
# replays to it).
test: deps
	@$(MAKE) --no-print-directory test-release
	@$(MAKE) --no-print-directory test-sanitize

test-release: deps build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE fuzz_replay

test-sanitize: deps $(SANITIZE_BUILD)/build.ninja
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -LE fuzz_replay
	@UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -L fuzz_replay

# Coverage-guided fuzzing of every target for FUZZ_SECONDS seconds each, JOBS
# targets at a time.
fuzz:
	@scripts/install-deps fuzz
	@$(MAKE) --no-print-directory $(FUZZ_BUILD)/build.ninja
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kestrane_fuzzers
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS) -L fuzz_run \
	  --timeout $$(( $(FUZZ_SECONDS) + 300 ))

demo: deps
	@$(MAKE) --no-print-directory build
	@demo/run.sh $(BUILD)

# The configure step runs again so that a yardstick just installed by
# install-deps bench is found.
bench:
	@scripts/install-deps bench
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@$(MAKE) --no-print-directory build
	@bench/run.sh $(BUILD)

clean:
	@rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) demo/out
