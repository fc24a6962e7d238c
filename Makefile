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
PACKAGES = g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev libreadline-dev gtkwave libxml2-utils python3 liborocos-kdl-dev python3-dev pybind11-dev python3-pytest libcivetweb-dev nlohmann-json3-dev nodejs libxxhash-dev python3-pandas python3-junitparser python3-distributed libmodbus-dev python3-pymodbus mbpoll

.PHONY: all run test install bench bench-record bench-latency bench-soak bench-modbus bench-opcua deps build build-asan build-tsan test-plain test-asan test-tsan test-fuzz clean

all: build

deps:
	@./tools/ensure-packages $(PACKAGES)

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@./tools/quiet-build cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) -DHALSIM_SANITIZE=address -DHALSIM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@./tools/quiet-build cmake --build $(BUILD_ASAN) -j $(JOBS)

build-tsan: deps
	@cmake -S . -B $(BUILD_TSAN) -DHALSIM_SANITIZE=thread -DHALSIM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@./tools/quiet-build cmake --build $(BUILD_TSAN) -j $(JOBS)

# The machine in real time through a tool change, a gear change and an
# e-stop reset; the recordings land in $(BUILD). Only halsim and the
# plug-ins are built for it, not the tests.
run: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@./tools/quiet-build cmake --build $(BUILD) -j $(JOBS) --target halsim
	@cd $(BUILD) && ./bin/halsim $(CURDIR)/examples/demo.hal
	@echo "Recordings: $(BUILD)/machine.vcd (open with GTKWave) and $(BUILD)/machine.svg (open in any browser)"

# make test runs every stage of STAGES through tools/stage, which records
# its counts under $(STAGE_DIR), then prints one summary of them all; it
# fails after the summary when any stage failed. A stage is a target
# test-NAME whose recipe is `./tools/stage NAME -- COMMAND...`; add its name
# to STAGES (see tools/stage for how counts and skips are read).
STAGE_DIR ?= $(abspath $(BUILD))/stages
export STAGE_DIR
STAGES = plain asan tsan fuzz

test-plain: build
	@./tools/stage plain --title "every test" -- ctest --test-dir $(BUILD) --output-on-failure --timeout 900 -j $(JOBS)

test-asan: build-asan
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./tools/stage asan --title "AddressSanitizer+UBSan" -- ctest --test-dir $(BUILD_ASAN) --output-on-failure --timeout 900 -j $(JOBS)

# The tests whose names say they run threads in real time.
test-tsan: build-tsan
	@TSAN_OPTIONS=halt_on_error=1 ./tools/stage tsan --title "ThreadSanitizer" -- \
	  ctest --test-dir $(BUILD_TSAN) --output-on-failure --timeout 900 -j $(JOBS) -R '[Rr]ealtime'

# libFuzzer targets, briefly, where clang is installed (make fuzz for longer runs).
include fuzz/fuzz.mk
include console/console.mk

# The Python module: its pytest stage and its benchmark.
include python/python.mk

test:
	@mkdir -p $(STAGE_DIR) && rm -f $(STAGE_DIR)/*.result
	@status=0; for s in $(STAGES); do $(MAKE) --no-print-directory test-$$s || status=1; done; \
	  ./tools/summary $(STAGES) || status=1; exit $$status

# halsim, its plug-ins, the Python module, the examples, the docs and the man page under
# $(DESTDIR)$(PREFIX) (see cmake/install.cmake); the man page needs pandoc.
PREFIX ?= /usr/local
install: deps
	@./tools/ensure-packages pandoc || echo "make install: no pandoc, so no man page"
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@./tools/quiet-build cmake --build $(BUILD) -j $(JOBS) --target halsim_installed
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" | grep -v '^-- Up-to-date:'

# Benchmarks, on demand: host dispatch cost and kinematics call times.
bench: build
	$(BUILD)/bin/dispatch_bench
	$(BUILD)/bin/instance_bench 1000 100000
	$(BUILD)/bin/kinematics_bench
	$(BUILD)/bin/explore_bench
	$(BUILD)/bin/record_bench
	$(BUILD)/bin/compare_bench

# What recording every pin and signal, and the demo's log, add to a stepped period.
bench-record: build
	$(BUILD)/bin/record_bench
	$(BUILD)/bin/compare_bench

# Wake-up latency of a 1 ms thread next to cyclictest (Debian's rt-tests).
bench-latency: build
	@./tools/ensure-packages rt-tests
	$(BUILD)/bin/latency_bench 10000

# The machine in real time with scenarios cycling; SOAK_PERIODS=1000000 is the long soak.
SOAK_PERIODS ?= 60000
bench-soak: build
	$(BUILD)/bin/soak_bench $(SOAK_PERIODS)

# The Modbus server beside the machine in real time (50 paced clients, 8
# flat out), and 20 lock-step tool changes through it by pymodbus.
bench-modbus: build
	$(BUILD)/bin/modbus_bench
	$(PYTHON) bench/modbus_lockstep.py $(BUILD)/bin/halsim 20

# The OPC UA server: browse of ~10,000 variables, reads from 2 clients,
# 10,000 one-period pulses counted by a subscriber, reconnect after a restart.
bench-opcua: build
	NODE_PATH=$(BUILD)/fieldbus/opcua/npm/node_modules node bench/opcua_bench.js $(BUILD)/bin/halsim

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(FUZZ_BUILD) $(FUZZ_OUT)
