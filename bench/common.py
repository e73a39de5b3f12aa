"""Helpers shared by the bench_*.py files."""
import os


def team():
    """The OpenMP runtime's default team size as the modules see it."""
    n = os.environ.get("OMP_NUM_THREADS", "").split(",")[0]
    return int(n) if n.isdigit() and int(n) > 0 else (os.cpu_count() or 1)


def thread_counts(top):
    """The thread counts of a scaling table: 1, 2 and 4 where below top, and top."""
    return sorted({t for t in (1, 2, 4) if t < top} | {top})
