# Quick start: `make run` runs the main job, `make test` runs every test.
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DHALSIM_WERROR=ON
endif

# Debian packages that the build and the tests need.
PACKAGES = g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev libreadline-dev

.PHONY: all run test deps build build-asan test-plain test-asan clean

all: build

deps:
	@./tools/ensure-packages $(PACKAGES)

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DHALSIM_SANITIZE=address -DHALSIM_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS)

run: build
	$(BUILD)/bin/halsim examples/estop.hal

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-plain test-asan

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
