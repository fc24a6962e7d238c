# Quick start: `make run` runs the main job, `make test` runs every test.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DHALSIM_WERROR=ON
endif

# Debian packages that the build and the tests need.
PACKAGES = g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev libreadline-dev gtkwave libxml2-utils

.PHONY: all run test bench bench-record bench-latency bench-soak deps build build-asan build-tsan test-plain test-asan test-tsan clean

all: build

deps:
	@./tools/ensure-packages $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DHALSIM_SANITIZE=address -DHALSIM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -DHALSIM_SANITIZE=thread -DHALSIM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_TSAN) -j $(JOBS)

# The machine in real time through a tool change, a gear change and an
# e-stop reset; the recordings land in $(BUILD).
run: build
	cd $(BUILD) && ./bin/halsim $(CURDIR)/examples/demo.hal
	@echo "Recordings: $(BUILD)/machine.vcd (open with GTKWave) and $(BUILD)/machine.svg (open in any browser)"

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The tests whose names say they run threads in real time.
test-tsan: build-tsan
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R '[Rr]ealtime'

# libFuzzer targets, briefly, where clang is installed (make fuzz for longer runs).
include fuzz/fuzz.mk

test: test-plain test-asan test-tsan fuzz-short

# Benchmarks, on demand: host dispatch cost and kinematics call times.
bench: build
	$(BUILD)/bin/dispatch_bench
	$(BUILD)/bin/kinematics_bench

# What recording every pin and signal, and the demo's log, add to a stepped period.
bench-record: build
	$(BUILD)/bin/record_bench

# Wake-up latency of a 1 ms thread next to cyclictest (Debian's rt-tests).
bench-latency: build
	@./tools/ensure-packages rt-tests
	$(BUILD)/bin/latency_bench 10000

# The machine in real time with scenarios cycling; SOAK_PERIODS=1000000 is the long soak.
SOAK_PERIODS ?= 60000
bench-soak: build
	$(BUILD)/bin/soak_bench $(SOAK_PERIODS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(FUZZ_BUILD) $(FUZZ_OUT)
