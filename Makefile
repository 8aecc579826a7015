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
# The wheel's tag follows the machine that builds it, since no fixed tag fits every build:
# "auto" is the most compatible manylinux policy that the extension and the libraries it
# bundles meet as built here. On Debian 12 that is manylinux_2_35 (its ICU, built by g++ 12,
# needs GLIBCXX_3.4.30); on Debian 13 it is manylinux_2_39 (GLIBC_2.38 and GLIBCXX_3.4.32).
WHEEL_PLATFORM := auto

.PHONY: build wheel test test-python test-cpp test-wheel demo bench format clean distclean FORCE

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

# Checked on every run: .ci/make-venv replaces a venv whose interpreter is gone or unsupported,
# and the new venv's pyvenv.cfg, newer than the stamp, has the requirements installed again.
$(VENV)/pyvenv.cfg: $(STAMP_DEB) FORCE
	@.ci/make-venv $(VENV)

$(STAMP_VENV): requirements.txt $(STAMP_DEB) $(VENV)/pyvenv.cfg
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
	$(PY) -m pip install --quiet pint==0.25.3 uncertainties==3.2.3 sympy==1.14.0 symengine==0.15.0
	for b in bench/bench_*.py; do $(PY) $$b; done

# The house style (.clang-format) applied to every C++ file.
format:
	@command -v clang-format >/dev/null || { SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q clang-format; }
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp' 'tests/cpp/*.hpp')

clean:
	rm -rf build dist

# make distclean: the venvs as well; the next build makes them again.
distclean: clean
	rm -rf $(VENV) $(ASAN_VENV)

# make fuzz: the fuzz tests with the long profile (minutes; run by hand, not in CI).
.PHONY: fuzz
fuzz: build
	$(PY) -m pytest -q tests/test_fuzz_*.py --hypothesis-profile=fuzz --hypothesis-show-statistics

# make test-asan: the extension and the C++ tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer into build/asan and .venv-asan, then CTest, and pytest
# with the sanitizer runtime preloaded into the interpreter. Leak detection is on:
# CTest checks at exit; pytest checks once the session ends (tests/conftest.py), since
# at exit the interpreter's finalization leaves objects unreachable that are not ours.
# tests/lsan.supp names what lives until the process ends on purpose.
ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_BUILD := build/asan
STAMP_ASAN_VENV := $(ASAN_VENV)/.requirements-installed
# The interpreter's objects are plain malloc blocks (PYTHONMALLOC) and Arrow uses the
# system allocator, so the sanitizer sees every allocation. It may return null for an
# impossible malloc (NumPy then raises MemoryError), but its operator new aborts instead
# of throwing: tests that ask for such allocations on purpose skip themselves.
# The C++ runtime is preloaded too: the sanitizer finds the runtime's exception
# thrower when it starts, and the interpreter alone does not load it, so without
# it the first C++ exception thrown in the interpreter stops the process.
SANITIZER_ENV := \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONMALLOC=malloc ARROW_DEFAULT_MEMORY_POOL=system
LSAN_SUPPRESSIONS := suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
.PHONY: build-asan test-asan

$(ASAN_VENV)/pyvenv.cfg: $(STAMP_DEB) FORCE
	@.ci/make-venv $(ASAN_VENV)

$(STAMP_ASAN_VENV): requirements.txt $(STAMP_DEB) $(ASAN_VENV)/pyvenv.cfg
	$(ASAN_PY) -m pip install --quiet --upgrade pip
	$(ASAN_PY) -m pip install --quiet -r requirements.txt
	touch $@

build-asan: $(STAMP_ASAN_VENV)
	$(ASAN_PY) -m pip install --quiet --no-build-isolation --no-deps \
	  -C build-dir=$(ASAN_BUILD) -C cmake.build-type=RelWithDebInfo -C cmake.define.QV_SANITIZE=ON -C cmake.define.QV_BUILD_TESTS=ON .

test-asan: build-asan
	env $(SANITIZER_ENV) LSAN_OPTIONS=$(LSAN_SUPPRESSIONS) \
	  $(ASAN_VENV)/bin/ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout 1200
	env $(SANITIZER_ENV) LSAN_OPTIONS=$(LSAN_SUPPRESSIONS):leak_check_at_exit=0 \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  $(ASAN_PY) -m pytest -q -p no:cacheprovider tests
