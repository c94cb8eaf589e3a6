# The two commands a newcomer needs:  make run  and  make test.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-test build run test test-fast test-asan test-tsan check-layers clean
all: build

deps:
	@scripts/install-deps

# The test suite also drives real S3 clients, and several servers on one
# GlusterFS volume behind nginx (skipped where FUSE or glusterd cannot run).
deps-test:
	@scripts/install-deps --clients --cluster

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS3_TESTS=ON -DQS3_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Builds and starts the server on 127.0.0.1:9000 storing under ./data, no authentication,
# with its web console on 127.0.0.1:9001.
run: build
	./$(BUILD)/quorvane-s3d --port 9000 --bind 127.0.0.1 --root ./data --console 127.0.0.1:9001

# The whole suite: the include order of src/; the normal build with the real clients; the
# same tests under ASan and UBSan; the concurrency tests under TSan; a short run of every fuzzer.
test: check-layers test-fast test-asan test-tsan
	@$(MAKE) --no-print-directory fuzz-smoke FUZZ_SMOKE_SECONDS=5

# Every #include of src/ points down the layers (the ctest suite runs it too).
check-layers:
	@scripts/check-layers

test-fast: deps-test build
	@rc=0; ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure || rc=$$?; \
	  if [ -f $(BUILD)/cluster-tests.skip ]; then echo "cluster tests skipped: $$(cat $(BUILD)/cluster-tests.skip)"; fi; \
	  exit $$rc

test-asan: deps-test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQS3_SANITIZE=ON -DQS3_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure -E '^s3_clients$$'

# The tests that race requests against each other.
TSAN_TESTS := faults_test|Racing|Lifecycle|crash_test|concurrent|BodyPipeline|dir_cache
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS3_TSAN=ON -DQS3_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure -R '$(TSAN_TESTS)'

# Benchmarks (never part of the test command).
-include bench/bench.mk
# Fuzzing (a short smoke run is part of the test command).
-include fuzz/fuzz.mk
# Load and soak (a short run is part of the test suite).
-include tests/soak/soak.mk

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
