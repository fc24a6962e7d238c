# libFuzzer targets (fuzz/): the halsim interpreter against a host with every
# plug-in loaded, module parameters at load, values in text, and damaged
# plug-in files. They need
# clang++ (Debian package clang); without it both targets say so and pass.
#
#   make fuzz         each target for FUZZ_TIME seconds (default 300)
#   make fuzz-short   each for FUZZ_SHORT_TIME seconds (default 20), for make test
#
# Corpora grow under FUZZ_OUT (default fuzz-out/, seeded from the scripts in
# examples/ and tests/). A finding is written to FUZZ_OUT/findings/ and fails
# the run; copy it to fuzz/regressions/TARGET/ so that the tests keep it.
# FUZZ_FORKS=N runs the shell and parameter targets in N processes at once.
FUZZ_BUILD ?= build-fuzz
FUZZ_OUT ?= fuzz-out
FUZZ_TIME ?= 300
FUZZ_SHORT_TIME ?= 20
FUZZ_TARGETS = shell params values plugin console
FUZZ_JOBS ?= $(shell nproc)
FUZZ_FORKS ?=
export FUZZ_FORKS

.PHONY: fuzz fuzz-short fuzz-build test-fuzz

fuzz-build:
	@if ./fuzz/usable-clang; then \
	  cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	    -DHALSIM_SANITIZE=address -DHALSIM_BENCH=OFF -DHALSIM_FUZZ=ON -DHALSIM_TEST_AREAS=hardening >/dev/null && \
	  ./tools/quiet-build cmake --build $(FUZZ_BUILD) -j $(FUZZ_JOBS) --target $(FUZZ_TARGETS:%=%_fuzz) halsim && \
	  ./fuzz/prepare $(FUZZ_BUILD) $(FUZZ_OUT); \
	fi

fuzz: fuzz-build
	@if [ -x $(FUZZ_BUILD)/bin/shell_fuzz ] && ./fuzz/usable-clang >/dev/null; then \
	  ./fuzz/run $(FUZZ_BUILD) $(FUZZ_OUT) $(FUZZ_TIME) $(FUZZ_TARGETS); \
	fi

# A stage of make test: skipped, with the reason, where clang cannot build it.
fuzz-short:
	@./tools/stage fuzz --title "libFuzzer, $(FUZZ_SHORT_TIME) s a target" -- sh -c '\
	  why=$$(./fuzz/usable-clang) || { echo "$$why"; exit 77; }; \
	  $(MAKE) --no-print-directory fuzz-build && \
	  ./fuzz/run $(FUZZ_BUILD) $(FUZZ_OUT) $(FUZZ_SHORT_TIME) $(FUZZ_TARGETS)'

test-fuzz: fuzz-short
