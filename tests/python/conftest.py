"""Shared fixtures: the two builds of the module and of the test-only probe."""
import importlib

import numpy as np
import pytest


def cpu_has_avx2_fma():
    from numpy._core._multiarray_umath import __cpu_features__ as f
    return bool(f.get("AVX2")) and bool(f.get("FMA3"))


AVX2 = cpu_has_avx2_fma()
VARIANTS = ["sse2", "avx2"]


def _load(prefix, variant):
    if variant == "avx2" and not AVX2:
        pytest.skip("this processor lacks AVX2 or FMA: the AVX2 build cannot be imported here")
    return importlib.import_module(f"{prefix}_{variant}")


@pytest.fixture(params=VARIANTS)
def variant(request):
    return request.param


@pytest.fixture
def mod(variant):
    """The extension module of one build."""
    return _load("_seamfield_quick", variant)


@pytest.fixture
def probe(variant):
    """The test-only probe module of one build (numerical internals)."""
    return _load("_seamfield_probe", variant)


@pytest.fixture
def both_mods():
    """Both builds at once, for cross-build comparison (skips without AVX2)."""
    return _load("_seamfield_quick", "sse2"), _load("_seamfield_quick", "avx2")


@pytest.fixture
def both_probes():
    return _load("_seamfield_probe", "sse2"), _load("_seamfield_probe", "avx2")


def _sanitized():
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


# True when the process runs with the AddressSanitizer runtime (the `sanitize` job): the work
# there is several times slower, so time budgets scale with SLOWDOWN.
SANITIZED = _sanitized()
SLOWDOWN = 6.0 if SANITIZED else 1.0


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "nosanitize: pointless or too slow under the sanitizers (timing); "
                   "deselected by the sanitize job")


@pytest.fixture
def memory_cap():
    """Caps the process's address space at its present size plus 3 GiB for the test, so that a
    call that tries to exhaust memory fails there (MemoryError, or a crash that fails the run)
    instead of driving the machine into swap. Under the sanitizers, whose shadow memory rules out
    an address-space limit, the job's hard_rss_limit_mb plays this part."""
    import resource
    if SANITIZED:
        yield
        return
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = size + (3 << 30)
    if hard != resource.RLIM_INFINITY:
        cap = min(cap, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
