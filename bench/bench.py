"""Benchmarks of both builds (never run as tests). `./dev bench` runs the full set, `./dev main`
the short one. Each bench_*.py file in this folder offers run(mods, short) -> list of
(label, text, figures) sections; this driver prints the texts with the machine's facts and the
toolchain's versions, and writes every figure as JSON (--json, by default under build/bench/,
named after the processor, the compiler and the set)."""
import argparse
import datetime
import importlib
import json
import os
import pathlib
import platform
import re
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))

FUNCTIONS = ("seamfield_six_batch", "seamfield_six_columns")
# written into the toolchain root when it is made; absent where only the installed modules exist
TOOLCHAIN_FILE = pathlib.Path("/usr/local/share/seamfield/toolchain.json")


def machine_facts():
    from numpy._core._multiarray_umath import __cpu_features__ as f
    avx2 = bool(f.get("AVX2")) and bool(f.get("FMA3"))
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cores": os.cpu_count(), "cpu": model, "avx2_fma": avx2,
            "omp_num_threads": os.environ.get("OMP_NUM_THREADS")}


def toolchain():
    """The root's recorded versions, with the running interpreter's own CPython and NumPy."""
    try:
        tc = json.loads(TOOLCHAIN_FILE.read_text())
    except (OSError, ValueError):
        tc = {"recorded": f"no {TOOLCHAIN_FILE}: compiler, pybind11 and CMake unknown"}
    tc.update(cpython=platform.python_version(), numpy=np.__version__)
    return tc


def available_modules(facts):
    mods = {}
    for variant in ("sse2", "avx2"):
        if variant == "avx2" and not facts["avx2_fma"]:
            continue
        m = importlib.import_module(f"_seamfield_quick_{variant}")
        missing = [a for a in FUNCTIONS + ("seamfield_680", "seamfield_columns_899")
                   if not hasattr(m, a)]
        if missing:
            sys.exit(f"{m.__name__} lacks {', '.join(missing)}")
        mods[variant] = m
    return mods


def default_json(facts, tc, short):
    def slug(s):
        return re.sub(r"[^a-z0-9.]+", "-", s.lower()).strip("-") or "unknown"
    gxx = re.search(r"(\d+\.\d+(\.\d+)?)\s*$", tc.get("g++", ""))
    name = f"{slug(facts['cpu'])}_gcc-{gxx.group(1) if gxx else 'unknown'}"
    root = pathlib.Path(__file__).resolve().parent.parent
    return root / "build" / "bench" / f"{name}{'_short' if short else ''}.json"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--short", action="store_true", help="a quick version for ./dev main")
    ap.add_argument("--only", default="", help="run only bench_<name>.py")
    ap.add_argument("--json", default="", help="where to write the figures (default: build/bench/)")
    args = ap.parse_args()
    facts = machine_facts()
    tc = toolchain()
    print(f"machine: {facts['cores']} cores, {facts['cpu'] or 'unknown cpu'}, "
          f"AVX2+FMA: {facts['avx2_fma']}")
    print("toolchain: " + "; ".join(f"{k}: {v}" for k, v in tc.items()))
    mods = available_modules(facts)
    print("builds: " + ", ".join(m.__name__ for m in mods.values()))
    report = {"when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
              "set": "short" if args.short else "full", "machine": facts, "toolchain": tc,
              "builds": list(mods), "sections": {}}
    here = pathlib.Path(__file__).parent
    for path in sorted(here.glob("bench_*.py")):
        if args.only and path.stem != f"bench_{args.only}":
            continue
        bench = importlib.import_module(path.stem)
        for label, text, figures in bench.run(mods, short=args.short):
            print(f"\n== {label}\n{text}", flush=True)
            # keyed by the label without its parenthesis, the same in the short and full sets
            report["sections"][label.split(" (")[0]] = figures
    out = pathlib.Path(args.json) if args.json else default_json(facts, tc, args.short)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1) + "\n")
    # as the user sees it: the run's folder is the checkout, also inside the toolchain root
    shown = os.path.relpath(out) if out.resolve().is_relative_to(pathlib.Path.cwd()) else out
    print(f"\nfigures as JSON: {shown}")


if __name__ == "__main__":
    main()
