# make build: system packages, .venv, then the extension (and the C++ tests) built into a wheel
# and installed into .venv; make wheel: that wheel repaired into a manylinux wheel in dist/;
# make test: the wheel, the C++ tests, then the Python tests against the wheel in a fresh venv
# of each supported CPython on the machine; make demo: build, then the tour.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
DEBIAN_PACKAGES := g++ make libgtest-dev libboost-dev libtbb-dev libicu-dev python3-dev python3-venv
STAMP_DEB := build/.debian-packages
STAMP_VENV := $(VENV)/.requirements-installed
BUILD_DIR := build/wheel
RAW_WHEEL_DIR := build/dist
# Debian 12's ICU (built by g++ 12) needs GLIBCXX_3.4.30, so a wheel that bundles it needs
# glibc 2.35 and the C++ runtime of g++ 12 or newer.
WHEEL_PLATFORM := manylinux_2_35_x86_64

.PHONY: build wheel test test-python test-cpp test-wheel demo bench clean

build: $(STAMP_VENV)
	rm -f $(RAW_WHEEL_DIR)/*.whl
	$(PY) -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir $(RAW_WHEEL_DIR) \
	  --config-settings=build-dir=$(BUILD_DIR) --config-settings=cmake.define.QV_BUILD_TESTS=ON .
	$(PY) -m pip install --quiet --no-deps --force-reinstall $(RAW_WHEEL_DIR)/*.whl

# oneTBB and ICU go into the wheel; libarrow stays with the pyarrow package.
wheel: build
	rm -rf dist
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair --plat $(WHEEL_PLATFORM) --exclude 'libarrow.so.*' \
	  --wheel-dir dist $(RAW_WHEEL_DIR)/*.whl

$(STAMP_DEB):
	@missing=$$(for p in $(DEBIAN_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages: $$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $$missing; \
	fi
	@mkdir -p build && touch $@

$(STAMP_VENV): requirements.txt $(STAMP_DEB)
	test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.txt
	touch $@

test: wheel
	$(MAKE) --no-print-directory test-cpp test-wheel

test-cpp:
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600

# The Python tests against the extension installed in .venv.
test-python:
	$(PY) -m pytest -q tests

test-wheel:
	.ci/test-wheel dist/*.whl

demo: build
	$(PY) examples/tour.py

bench: build
	$(PY) -m pip install --quiet pint uncertainties
	for b in bench/bench_*.py; do $(PY) $$b; done

clean:
	rm -rf build dist
