# Set-up on a fresh machine is one of two commands:
#   make demo   build everything, then run the end-to-end example on the sample market
#   make test   build everything, then run the C++ core tests and the Python tests
# `make clean` removes the build trees; `make distclean` removes .venv too, to start again from nothing.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)

# The pinned requirements (requirements/ci.txt) are those of one Python: .venv is made with it and
# made again when another Python made it.  PYTHON is found on the caller's PATH, before .venv/bin
# leads it (there `python3` would be the old .venv's own).
REQUIRED_PYTHON := 3.11
version_of = $(shell $(1) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
PYTHON_CMD   := $(or $(shell command -v $(PYTHON) 2>/dev/null),$(PYTHON))
VENV_PYTHON  := $(if $(wildcard $(VENV)),$(or $(call version_of,$(PY)),none),)
VENV_REMAKE  := $(if $(VENV_PYTHON),$(if $(filter $(REQUIRED_PYTHON),$(VENV_PYTHON)),,venv-remake),)

# The venv's cmake and ninja come first, whatever the machine has installed.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: all venv venv-remake build core-tests pytest test demo bench clean distclean

all: build

# The interpreter that makes .venv: Python 3.11 with its C headers (the extension modules include
# Python.h), checked before anything is removed or installed.
define check_python
	@v="$(call version_of,$(PYTHON_CMD))"; \
	if [ "$$v" != "$(REQUIRED_PYTHON)" ]; then \
		echo "zorbel needs Python $(REQUIRED_PYTHON): PYTHON=$(PYTHON) is $${v:+Python }$${v:-no Python that runs here}." >&2; \
		echo "Install Python $(REQUIRED_PYTHON) (Debian 12: apt-get install python3 python3-venv python3-dev)" \
			"or name it, e.g. make $(or $(MAKECMDGOALS),build) PYTHON=python$(REQUIRED_PYTHON)" >&2; \
		exit 1; \
	fi
	@$(PYTHON_CMD) -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' || { \
		echo "$(PYTHON_CMD) has no C headers (Python.h), which the build needs:" \
			"install them (Debian 12: apt-get install python3-dev)" >&2; exit 1; }
endef

$(VENV)/.installed: requirements/ci.txt $(VENV_REMAKE)
	$(check_python)
	@if [ -n "$(VENV_REMAKE)" ]; then \
		echo "$(VENV) was made by Python $(VENV_PYTHON), not $(REQUIRED_PYTHON): making it again"; rm -rf $(VENV); fi
	@echo "making $(VENV): Python $(REQUIRED_PYTHON) and the pinned packages of requirements/ci.txt (about 0.9 GB, once)"
	$(PYTHON_CMD) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -r requirements/ci.txt
	touch $@

venv: $(VENV)/.installed

# The wheel (scikit-build-core + CMake), installed into the venv; build/<wheel tag> keeps the
# CMake tree between runs so rebuilds are incremental.
build: venv
	@echo "building zorbel's C++ extension modules and installing them into $(VENV) (a few minutes the first time, on $(JOBS) cores)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install --no-build-isolation --no-deps --force-reinstall .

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

distclean: clean
	rm -rf $(VENV)
