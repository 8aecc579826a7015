"""Shared test settings: hypothesis profiles, and what changes under the sanitizers."""

import ctypes
import gc
import os
import resource

import pytest

# `make test-asan` preloads the AddressSanitizer runtime into the interpreter.
_process = ctypes.CDLL(None)
SANITIZED = hasattr(_process, "__asan_init")

if SANITIZED:
    # The leak check runs once the session ends, on the live process (below), not at
    # exit: the interpreter's finalization leaves objects of NumPy's own unreachable,
    # and the sanitizer cannot tell them apart from ours, since it cannot unwind
    # through the interpreter's frames. What these libraries allocate once while they
    # load is not ours to check either.
    _process.__lsan_disable()
    try:
        import hypothesis  # noqa: F401
        import numpy  # noqa: F401
        import pyarrow  # noqa: F401
        import pyarrow.ipc  # noqa: F401
        import scipy.sparse  # noqa: F401
    finally:
        _process.__lsan_enable()

from hypothesis import HealthCheck, settings  # noqa: E402

# The default profile is what every `make test` runs: fixed seeds (the same inputs on
# every run) and few enough examples to stay well under a minute in all. `make fuzz`
# selects the long one, with fresh random inputs each run; QV_HYPOTHESIS_PROFILE
# selects a profile as well.
_common = dict(
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
settings.register_profile("default", derandomize=True, database=None, max_examples=300, **_common)
settings.register_profile("fuzz", max_examples=5000, **_common)
settings.load_profile(os.environ.get("QV_HYPOTHESIS_PROFILE", "default"))


def _mapped_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


@pytest.fixture
def limited_address_space():
    """Caps the process's address space 4 GiB above what it maps now, for tests that
    provoke an allocation failure: the allocation then fails whatever the machine's
    memory, and nothing the test does can take more than that.

    Skipped under the sanitizer, which maps terabytes of shadow memory and whose
    operator new aborts on an impossible allocation instead of throwing."""
    if SANITIZED:
        pytest.skip("the sanitizer's allocator aborts instead of throwing")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = _mapped_bytes() + (4 << 30)
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def pytest_sessionfinish(session):
    """Under the sanitizer: a leak of anything freed by reference counting (our
    instances and what they own) fails the session."""
    if not SANITIZED:
        return
    gc.collect()
    if _process.__lsan_do_recoverable_leak_check():
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
