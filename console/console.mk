# The live console: make console serves the machine, make test-browser runs
# the page in Chromium.
CONSOLE_PORT ?= 8321

.PHONY: console test-browser npm-command bench-console

# Some nodejs packages bring npm along; Debian's has it as a package of its own.
deps: npm-command
npm-command:
	@command -v npm >/dev/null 2>&1 || ./tools/ensure-packages npm

# The machine of examples/machine.hal in real time, the soak's round of tool
# changes, gear changes and e-stop resets again and again, the console served,
# until Ctrl-C. Each line goes to halsim on its own, so the page's commands
# run between them; what the rounds print comes with a line that says what it is.
console: build
	@cd $(BUILD) && { echo "source $(CURDIR)/examples/machine.hal"; echo start; \
	  $(CURDIR)/console/soak-rounds $(CURDIR); } \
	  | ./bin/halsim -k --serve 127.0.0.1:$(CONSOLE_PORT) -

STAGES += browser
test-browser: build
	@./tools/stage browser --title "console in Chromium" -- ./tests/console/run-browser-tests $(BUILD)

# The servo thread's wake-up latency with 20 console clients of 100 values,
# a 16-channel scope and two recordings, next to the console idle and to
# cyclictest; prints the ratio and the overruns of each.
CONSOLE_BENCH_SECONDS ?= 10
CONSOLE_BENCH_ROUNDS ?= 1
bench-console: build
	@./tools/ensure-packages rt-tests
	CONSOLE_BENCH_SECONDS=$(CONSOLE_BENCH_SECONDS) CONSOLE_BENCH_ROUNDS=$(CONSOLE_BENCH_ROUNDS) \
	  $(BUILD)/bin/console_bench
