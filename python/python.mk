# The Python module's tests and the Python examples under pytest, with the
# package from the build (ctest runs the same in the plain and ASan builds).
#
#   make test-python    pytest, a JUnit report in $(BUILD)/python/junit.xml
#   make python-examples  the examples alone, with the interpreter the build found
#   make bench-python   h.step(100000) from Python next to halsim, h.step(1) cost
#
# Debian's interpreter is the one whose headers and pytest `make` installs.
PYTHON ?= $(if $(wildcard /usr/bin/python3),/usr/bin/python3,python3)

STAGES += python
.PHONY: test-python python-examples bench-python

test-python: build
	@PYTHONPATH=$(abspath $(BUILD))/python PYTHONDONTWRITEBYTECODE=1 ./tools/stage python --title "Python API, pytest" -- \
	  $(PYTHON) -m pytest -p halsim.pytest_plugin -p no:cacheprovider \
	  --junitxml=$(abspath $(BUILD))/python/junit.xml --basetemp=$(abspath $(BUILD))/python/tmp python/tests examples/python

# $(BUILD)/python/python3 is that interpreter with the module on its path.
python-examples: build
	@test -x $(BUILD)/python/python3 || { echo "make python-examples: the build made no Python module (see its warning)"; exit 1; }
	@PYTHONDONTWRITEBYTECODE=1 $(BUILD)/python/python3 -m pytest -p no:cacheprovider examples/python

bench-python: build
	PYTHONPATH=$(abspath $(BUILD))/python $(PYTHON) python/bench/step_bench.py $(BUILD)
