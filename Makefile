# Set-up on a fresh machine is one of two commands:
#   make demo   build everything, then run the end-to-end example on the sample market
#   make test   build everything, then run the C++ core tests and the Python tests
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
# The venv's cmake and ninja come first, whatever the machine has installed.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: all venv build core-tests pytest test demo bench clean

all: build

$(VENV)/.installed: requirements/ci.txt
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements/ci.txt
	touch $@

venv: $(VENV)/.installed

# The wheel (scikit-build-core + CMake), installed into the venv; build/<wheel tag> keeps the
# CMake tree between runs so rebuilds are incremental.
build: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps --force-reinstall .

core-tests: venv
	$(VENV)/bin/cmake -S . -B build/core -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DZORBEL_BUILD_MODULES=OFF -DZORBEL_BUILD_CORE_TESTS=ON > /dev/null
	$(VENV)/bin/cmake --build build/core -j $(JOBS)
	cd build/core && ../../$(VENV)/bin/ctest --output-on-failure

pytest: build
	$(PY) -m pytest -q -rs -p no:cacheprovider tests

test: core-tests pytest

demo: build
	$(PY) examples/demo.py

$(VENV)/.bench-installed: requirements/bench.txt | venv
	$(PY) -m pip install -q -r requirements/bench.txt
	touch $@

bench: build $(VENV)/.bench-installed
	@for b in bench/*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build
