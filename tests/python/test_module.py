"""Module start-up: names, docstring, flags, the cached module, the version gate, the module
definition's slot table and the compile flags of the two builds."""
import ctypes
import glob
import importlib
import os
import re
import subprocess
import sys

import pytest

from conftest import AVX2

DOC = ("sorvane#680 U2 and #899 item 1: the C++ twins of _seamfield.six_point and "
       "_seamfield.six_columns. Optional; _seamfield falls back to the numpy walks without it.")


def so_path(name):
    (path,) = [p for p in sys.path if p and glob.glob(os.path.join(p, name + ".cpython-314*.so"))][:1]
    return glob.glob(os.path.join(path, name + ".cpython-314*.so"))[0]


def test_attributes(mod, variant):
    assert mod.__name__ == f"_seamfield_quick_{variant}"
    assert mod.__doc__ == DOC
    assert mod.seamfield_680 is True
    assert mod.seamfield_columns_899 is True


def test_reimport_and_reload_keep_the_module(mod):
    name = mod.__name__
    del mod.seamfield_680
    try:
        del sys.modules[name]
        again = importlib.import_module(name)
        assert again is mod
        assert not hasattr(again, "seamfield_680")  # the exec step did not run again
        assert importlib.reload(again) is mod
        assert not hasattr(mod, "seamfield_680")
    finally:
        mod.seamfield_680 = True
        sys.modules[name] = mod


def run_py(code, exe=sys.executable):
    r = subprocess.run([exe, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_import_loads_no_numpy(variant):
    if variant == "avx2" and not AVX2:
        pytest.skip("this processor lacks AVX2 or FMA")
    out = run_py(f"import sys, _seamfield_quick_{variant}; print('numpy' in sys.modules)")
    assert out.strip() == "False"


def test_version_gate_refuses_another_interpreter():
    other = "/usr/bin/python3.13"  # the root installs it for this test
    assert os.path.exists(other), "no python3.13 interpreter in this root"
    path = so_path("_seamfield_quick_sse2")
    code = f"""
import importlib.machinery, importlib.util, sys
loader = importlib.machinery.ExtensionFileLoader("_seamfield_quick_sse2", {path!r})
spec = importlib.util.spec_from_file_location("_seamfield_quick_sse2", {path!r}, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print(repr(str(e)))
    print(repr(sys.version))
else:
    print("imported")
"""
    # a clean environment, but the sanitizer job's runtimes must still come first
    env = {k: v for k, v in os.environ.items() if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    r = subprocess.run([other, "-c", code], capture_output=True, text=True, env=env)
    lines = r.stdout.splitlines()
    assert len(lines) == 2, r.stdout + r.stderr
    msg, version = eval(lines[0]), eval(lines[1])
    assert msg == ("Python version mismatch: module was compiled for Python 3.14, but the "
                   f"interpreter version is incompatible: {version}.")


class ModuleDefBase(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                ("m_copy", ctypes.c_void_p)]


class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class ModuleDef(ctypes.Structure):
    _fields_ = [("base", ModuleDefBase), ("m_name", ctypes.c_char_p), ("m_doc", ctypes.c_char_p),
                ("m_size", ctypes.c_ssize_t), ("m_methods", ctypes.c_void_p),
                ("m_slots", ctypes.POINTER(Slot)), ("m_traverse", ctypes.c_void_p),
                ("m_clear", ctypes.c_void_p), ("m_free", ctypes.c_void_p)]


def test_module_definition_and_slots(mod, variant):
    name = f"_seamfield_quick_{variant}"
    lib = ctypes.PyDLL(so_path(name))
    init = getattr(lib, f"PyInit_{name}")
    init.restype = ctypes.py_object
    definition = init()
    d = ModuleDef.from_address(id(definition))
    assert d.m_name == name.encode()
    assert d.m_doc is None and d.m_size == 0 and not d.m_methods
    assert not (d.m_traverse or d.m_clear or d.m_free)
    slots = []
    i = 0
    while True:
        s = d.m_slots[i]
        slots.append((s.slot, s.value))
        if s.slot == 0:
            break
        i += 1
    # create (cached), exec, multiple interpreters not supported, terminator; no Py_mod_gil
    assert [s for s, _ in slots] == [1, 2, 3, 0]
    assert slots[0][1] and slots[1][1]
    assert slots[2][1] in (None, 0) and slots[3][1] in (None, 0)


def objdump(path):
    return subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], capture_output=True,
                          text=True, check=True).stdout


@pytest.mark.parametrize("variant", ["sse2", "avx2"])
def test_builds_compile_flags_and_exports(variant):
    path = so_path(f"_seamfield_quick_{variant}")
    text = objdump(path)
    fused = re.search(r"\tv?f(n)?m(add|sub)[0-9]{3}", text)
    ymm = "%ymm" in text
    if variant == "sse2":
        assert not fused, "the baseline build contains FMA instructions"
        assert not ymm, "the baseline build contains AVX instructions"
    else:
        assert fused and ymm, "the AVX2 build was not compiled for AVX2 with FMA"
    lines = subprocess.run(["nm", "-DC", "--defined-only", "--format=posix", path],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    # weak instantiations of the standard library's templates keep their default visibility;
    # everything of our own is hidden except the module-init export, the process's fork record,
    # its ledger of column rule promises and its record of the main stack's mapped pages, which
    # must be GNU unique ("u") so that both builds in one process share them
    std = ("std::", "typeinfo for std::", "typeinfo name for std::", "vtable for std::",
           "guard variable for std::")
    symbols = dict(ln.rsplit(" ", 3)[:2] for ln in lines)
    own = {n: t for n, t in symbols.items()
           if not n.startswith(std) and "std::" not in n.split("(")[0]}
    record = "seamfield_process::ForkRecord::"
    assert own == {f"PyInit__seamfield_quick_{variant}": "T", record + "registered": "u",
                   record + "stale_pool": "u", "seamfield_process::RuleLedger::promised": "u",
                   "seamfield_process::MainStack::mapped": "u",
                   "seamfield_process::MainStack::maps_reads": "u"}
