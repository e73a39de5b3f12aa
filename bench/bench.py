"""Benchmarks of both builds (never run as tests). `./dev bench` runs the full set, `./dev main`
the short one. Each bench_*.py file in this folder offers run(short) -> list of (label, text)
sections; this driver prints them with the machine's facts."""
import argparse
import importlib
import os
import pathlib
import platform
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))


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
            "python": platform.python_version()}


def available_modules():
    facts = machine_facts()
    mods = {}
    for variant in ("sse2", "avx2"):
        if variant == "avx2" and not facts["avx2_fma"]:
            continue
        mods[variant] = importlib.import_module(f"_seamfield_quick_{variant}")
    return mods


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--short", action="store_true", help="a quick version for ./dev main")
    ap.add_argument("--only", default="", help="run only bench_<name>.py")
    args = ap.parse_args()
    facts = machine_facts()
    print(f"machine: {facts['cores']} cores, {facts['cpu'] or 'unknown cpu'}, "
          f"AVX2+FMA: {facts['avx2_fma']}, Python {facts['python']}")
    mods = available_modules()
    for name, m in mods.items():
        funcs = [a for a in ("seamfield_six_batch", "seamfield_six_columns") if hasattr(m, a)]
        print(f"{m.__name__}: flags 680={m.seamfield_680} 899={m.seamfield_columns_899}; "
              f"functions: {', '.join(funcs) or 'none yet'}")
    here = pathlib.Path(__file__).parent
    for path in sorted(here.glob("bench_*.py")):
        if args.only and path.stem != f"bench_{args.only}":
            continue
        bench = importlib.import_module(path.stem)
        for label, text in bench.run(mods, short=args.short):
            print(f"\n== {label}\n{text}")


if __name__ == "__main__":
    main()
