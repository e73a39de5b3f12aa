"""The memory budget of column rules, taken per call: half of the memory available to the
process now, shared by the rules the call holds at once. A rule inside it is built whatever
the team size or the calls before; one past it is refused before anything large grows."""
import os
import subprocess
import sys

import numpy as np
import pytest

import cases

GX4, GW4 = np.polynomial.legendre.leggauss(4)
MESSAGE = "column rule too large for memory"
# One column at rho = 1 with z = zp = 0 (no dead-range cut), p = 15 and 4 Gauss points:
# 4.85 M nodes, about 0.8 GiB of workspace, a few seconds of work.
WIDE = dict(k_p=1.0, k_m=1.5 - 0.2j, lam_mult=20.0, p=15, detour=0.5, gx=GX4, gw=GW4)


def wide_nodes(probe):
    base = probe.column_state(1.0, WIDE["k_p"], WIDE["k_m"], 0.0, WIDE["lam_mult"], 0,
                              WIDE["detour"], GX4, GW4)["lam"]
    return len(base) << WIDE["p"]


def wide_call(mod, members, n_threads):
    """A single column of `members` members at z = zp = 0 and a small column beside it: with
    several members and threads the first column is big."""
    z = np.zeros(members + 1)
    z[-1] = 0.3
    return mod.seamfield_six_columns(rho=np.array([1.0, 2.0]),
                                     offsets=np.array([0, members, members + 1]), z=z,
                                     zp=np.zeros(members + 1), n_threads=n_threads, **WIDE)


def test_a_rule_well_inside_the_budget_is_built(mod, probe):
    nodes = wide_nodes(probe)
    assert nodes * 4 < probe.rule_node_limit(1), "too little memory here for this rule"
    small = wide_call(mod, 1, 1)  # one thread: both columns small
    workers = probe.omp_max_threads()
    big = wide_call(mod, 4 * workers, 0)  # with two or more threads the wide column is big
    assert np.all(np.isfinite(small)) and np.all(np.isfinite(big))
    # the same rule whichever phase built it
    assert big[0].tobytes() == small[0].tobytes()


SEQUENCE = """
import sys
sys.path.insert(0, {here!r})
import importlib
import numpy as np
import test_columns_budget as t
mod = importlib.import_module({name!r})
first = {first!r}
z = np.full(64, 0.3)
if first == "big":     # one big column, prepared on the calling thread
    mod.seamfield_six_columns(1.0, 1.5 - 0.2j, np.array([1.0]), np.array([0, 64]), z, -z, 20.0,
                              1, 0.5, 0, t.GX4, t.GW4)
elif first == "small":  # small columns only, prepared inside the workers
    mod.seamfield_six_columns(1.0, 1.5 - 0.2j, np.ones(64), np.arange(65), z, -z, 20.0, 1, 0.5,
                              0, t.GX4, t.GW4)
try:
    out = t.wide_call(mod, 1, 0)
    print("built", bool(np.all(np.isfinite(out))))
except MemoryError as e:
    print("refused", str(e))
"""


@pytest.mark.parametrize("first", ["none", "big", "small"])
def test_the_outcome_does_not_depend_on_earlier_calls(mod, probe, first):
    # A nested team setting gives a one-thread team inside a parallel region: an outcome fixed
    # by the first call's place would differ between these orders.
    assert wide_nodes(probe) * 4 < probe.rule_node_limit(1), "too little memory here"
    env = dict(os.environ, OMP_NUM_THREADS=f"{max(2, probe.omp_max_threads())},1")
    script = SEQUENCE.format(here=os.path.dirname(__file__), name=mod.__name__, first=first)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=600, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split("\n")[0] == "built True"


PAST = """
import resource, sys
sys.path.insert(0, {here!r})
import importlib
import numpy as np
mod = importlib.import_module({name!r})
gx, gw = np.polynomial.legendre.leggauss({ng})
z = np.zeros({members})
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    mod.seamfield_six_columns(1.0, 1.5 - 0.2j, np.array([1.0]), np.array([0, {members}]), z, z,
                              20.0, {p}, 0.5, {n_threads}, gx, gw)
    print("built")
except MemoryError as e:
    print(repr(str(e)))
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("members,n_threads", [(1, 1), (64, 0)])
def test_a_rule_past_the_budget_is_refused_before_it_grows(mod, probe, members, n_threads):
    # four times the budget of a rule held alone, from the probe's own figure; as a small column
    # (one thread) and, with a team of several, as a big column
    limit = probe.rule_node_limit(1)
    p = 20
    base = wide_nodes(probe) >> WIDE["p"]  # nodes at p = 0 with 4 Gauss points
    ng = int(np.ceil(4 * limit / (base << p) * 4))
    script = PAST.format(here=os.path.dirname(__file__), name=mod.__name__, ng=ng,
                         members=members, p=p, n_threads=n_threads)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.split("\n")
    assert lines[0] == repr(MESSAGE)
    assert int(lines[1]) < 64, "MiB grown before the refusal"


# The reader on fake trees of /proc and cgroup files; MemAvailable there is 8 GiB, so every
# limit below binds where it is read.
MIB = 1 << 20
GIB = 1 << 30
MEMINFO = "MemTotal:       16777216 kB\nMemFree:         1048576 kB\nMemAvailable:    8388608 kB\n"
V2_MOUNT = "30 24 0:26 {root} {point} rw,nosuid,relatime shared:4 - cgroup2 cgroup2 rw\n"
V1_MOUNT = "36 32 0:33 {root} {point} rw,relatime shared:9 - cgroup cgroup rw,{opts}\n"
HYBRID = ("32 23 0:29 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
          + V1_MOUNT.format(root="/", point="/sys/fs/cgroup/cpu,cpuacct", opts="cpu,cpuacct")
          + V1_MOUNT.format(root="/", point="/sys/fs/cgroup/memory", opts="memory")
          + V2_MOUNT.format(root="/", point="/sys/fs/cgroup/unified"))


def v2_tree(path, mount_root="/", point="/sys/fs/cgroup"):
    return {"proc/meminfo": MEMINFO, "proc/self/cgroup": f"0::{path}\n",
            "proc/self/mountinfo": V2_MOUNT.format(root=mount_root, point=point)}


def stat_lines(prefix, inactive, active, mapped, dirty, writeback, v1):
    """A memory.stat with the five file-cache keys (None leaves a key out), with v1's names."""
    names = (["total_inactive_file", "total_active_file", "total_mapped_file", "total_dirty",
              "total_writeback"] if v1 else
             ["inactive_file", "active_file", "file_mapped", "file_dirty", "file_writeback"])
    values = [inactive, active, mapped, dirty, writeback]
    return prefix + "".join(f"{k} {v}\n" for k, v in zip(names, values) if v is not None)


def v2_level(d, max_, current, inactive=None, active=0, mapped=0, dirty=0, writeback=0):
    files = {f"{d}/memory.max": f"{max_}\n", f"{d}/memory.current": f"{current}\n"}
    if inactive is not None:
        files[f"{d}/memory.stat"] = stat_lines("anon 4096\ninactive_anon 0\nfile 1\n", inactive,
                                               active, mapped, dirty, writeback, v1=False)
    return files


def v1_level(d, limit, usage, total_inactive, total_active=0, mapped=0, dirty=0, writeback=0):
    # the level's own figures (inactive_file, mapped_file, ...) differ from its subtree's; usage
    # counts the subtree, as total_ does
    own = "inactive_file 1024\nactive_file 2048\nmapped_file 0\ndirty 0\nwriteback 0\n"
    return {f"{d}/memory.limit_in_bytes": f"{limit}\n", f"{d}/memory.usage_in_bytes": f"{usage}\n",
            f"{d}/memory.stat": stat_lines(own, total_inactive, total_active, mapped, dirty,
                                           writeback, v1=True)}


V1_UNLIMITED = 9223372036854771712
CG = "sys/fs/cgroup"
APP = v2_tree("/app")
V1 = {"proc/meminfo": MEMINFO, "proc/self/cgroup": "5:cpu,cpuacct:/\n4:memory:/docker/c1\n",
      "proc/self/mountinfo": V1_MOUNT.format(root="/", point=f"/{CG}/memory", opts="memory")}

READER_CASES = {
    # 1 GiB limit, 4 MiB short of it, 900 MiB of that inactive page cache: 904 MiB of room
    "v2 page cache counts as room": (
        {**APP, **v2_level(f"{CG}/app", GIB, GIB - 4 * MIB, 900 * MIB)}, 904 * MIB),
    "v2 anonymous memory leaves little": (
        {**APP, **v2_level(f"{CG}/app", GIB, GIB - 4 * MIB, 1 * MIB)}, 5 * MIB),
    "v2 level really full": ({**APP, **v2_level(f"{CG}/app", GIB, GIB + MIB, 0)}, 0),
    # a file read twice sits on the active list: 4 + 58 + 800
    "v2 active page cache counts as room": (
        {**APP, **v2_level(f"{CG}/app", GIB, GIB - 4 * MIB, 58 * MIB, active=800 * MIB)},
        862 * MIB),
    # 500 + 300 of cache, 100 mapped, 50 dirty, 10 under writeback: 4 + 640
    "v2 mapped, dirty and writeback cache is not room": (
        {**APP, **v2_level(f"{CG}/app", GIB, GIB - 4 * MIB, 500 * MIB, active=300 * MIB,
                           mapped=100 * MIB, dirty=50 * MIB, writeback=10 * MIB)}, 644 * MIB),
    "v2 more pinned than cached": (
        {**APP, **v2_level(f"{CG}/app", GIB, GIB - 4 * MIB, 10 * MIB, active=10 * MIB,
                           mapped=30 * MIB)}, 4 * MIB),
    # a list that is not listed holds nothing: 4 + 58
    "v2 memory.stat without active_file": (
        {**APP, **v2_level(f"{CG}/app", GIB, GIB - 4 * MIB, 58 * MIB, active=None)}, 62 * MIB),
    # the pinned share is unknown: no cache counts
    "v2 memory.stat without file_dirty": (
        {**APP, **v2_level(f"{CG}/app", GIB, GIB - 4 * MIB, 58 * MIB, active=800 * MIB,
                           dirty=None)}, 4 * MIB),
    "v2 garbage file_mapped": (
        {**APP, **v2_level(f"{CG}/app", GIB, 600 * MIB), f"{CG}/app/memory.stat":
         "inactive_file 1000\nactive_file 1000\nfile_mapped x\nfile_dirty 0\n"
         "file_writeback 0\n"}, 424 * MIB),
    # leaf "max"; b: 4096 - 1024 = 3072; a: 2048 - (1536 - 256) = 768 binds
    "v2 tighter ancestor binds": (
        {**v2_tree("/a/b/c"), **v2_level(f"{CG}/a/b/c", "max", GIB, 0),
         **v2_level(f"{CG}/a/b", 4 * GIB, GIB, 0),
         **v2_level(f"{CG}/a", 2 * GIB, 1536 * MIB, 256 * MIB)}, 768 * MIB),
    "v2 no limit anywhere": ({**APP, **v2_level(f"{CG}/app", "max", GIB, 0)}, 8 * GIB),
    # docker/c1: 2048 - (1536 - 1024) = 1536; docker and the root are unlimited
    "v1 with total_inactive_file": (
        {**V1, **v1_level(f"{CG}/memory/docker/c1", 2 * GIB, 1536 * MIB, GIB),
         **v1_level(f"{CG}/memory/docker", V1_UNLIMITED, 3 * GIB, 0),
         **v1_level(f"{CG}/memory", V1_UNLIMITED, 5 * GIB, 0)}, 1536 * MIB),
    # 600 MiB limit, 500 used, the cache of a 400 MiB file read twice mostly active: 600 -
    # (500 - (58 + 409 - 20 - 4 - 1))
    "v1 active page cache with pinned pages": (
        {**V1, **v1_level(f"{CG}/memory/docker/c1", 600 * MIB, 500 * MIB, 58 * MIB, 409 * MIB,
                          mapped=20 * MIB, dirty=4 * MIB, writeback=1 * MIB),
         **v1_level(f"{CG}/memory/docker", V1_UNLIMITED, 3 * GIB, 0),
         **v1_level(f"{CG}/memory", V1_UNLIMITED, 5 * GIB, 0)}, 542 * MIB),
    "v1 memory.stat without total_writeback": (
        {**V1, **v1_level(f"{CG}/memory/docker/c1", 600 * MIB, 500 * MIB, 58 * MIB, 409 * MIB,
                          writeback=None)}, 100 * MIB),
    # the unified mount has no memory files; memory sits on the v1 mount: 3072 - (1024 - 512)
    "hybrid": (
        {"proc/meminfo": MEMINFO, "proc/self/mountinfo": HYBRID,
         "proc/self/cgroup": "7:memory:/user.slice\n2:cpu,cpuacct:/user.slice\n0::/user.slice\n",
         f"{CG}/unified/user.slice/cgroup.procs": "1\n",
         **v1_level(f"{CG}/memory/user.slice", 3 * GIB, GIB, 512 * MIB)}, 2560 * MIB),
    # the mount's root is the pod: the process's /kubepods/pod1/c1 is c1 under the mount point
    # (1024 - 768), and the mount point itself is /kubepods/pod1 (2048 - 1024)
    "mount root maps the path": (
        {**v2_tree("/kubepods/pod1/c1", mount_root="/kubepods/pod1"),
         **v2_level(f"{CG}/c1", GIB, 768 * MIB, 0), **v2_level(CG, 2 * GIB, GIB, 0)}, 256 * MIB),
    "path outside the mount root": (
        {**v2_tree("/system.slice/x", mount_root="/kubepods/pod1"),
         **v2_level(f"{CG}/system.slice/x", GIB, GIB, 0), **v2_level(CG, GIB, GIB, 0)}, 8 * GIB),
    "path above the namespace root": (
        {**v2_tree("/../other"), **v2_level("sys/fs/other", GIB, GIB, 0),
         f"{CG}/cgroup.procs": "1\n"}, 8 * GIB),
    "escaped mount point": (
        {**v2_tree("/app", point="/sys/fs/my\\040cgroup"),
         **v2_level("sys/fs/my cgroup/app", GIB, 512 * MIB, 0)}, 512 * MIB),
    # the level counts its usage whole: 1024 - 600
    "memory.stat missing": ({**APP, **v2_level(f"{CG}/app", GIB, 600 * MIB)}, 424 * MIB),
    "memory.stat is a directory": (
        {**APP, **v2_level(f"{CG}/app", GIB, 600 * MIB), f"{CG}/app/memory.stat": None}, 424 * MIB),
    "garbage inactive_file": (
        {**APP, **v2_level(f"{CG}/app", GIB, 600 * MIB),
         f"{CG}/app/memory.stat": "inactive_file lots\n"}, 424 * MIB),
    # a level whose limit cannot be read gives no figure; the ancestor's still counts
    "memory.max is a directory": (
        {**v2_tree("/a/b"), **v2_level(f"{CG}/a/b", GIB, GIB, 0), f"{CG}/a/b/memory.max": None,
         **v2_level(f"{CG}/a", 4 * GIB, GIB, 0)}, 3 * GIB),
    # an unreadable limit gives no figure; a limit with an unreadable usage still bounds the room
    "garbage limits and usages": (
        {**v2_tree("/a/b/c"), **v2_level(f"{CG}/a/b/c", "0x40000000", 0, 0),
         **v2_level(f"{CG}/a/b", GIB, "12abc", 0), **v2_level(f"{CG}/a", "1\n2", 0, 0)}, GIB),
    "a usage past 2**64": (
        {**APP, **v2_level(f"{CG}/app", 0, "18446744073709551616", 0)}, 0),
    "a limit past 2**64": (
        {**APP, **v2_level(f"{CG}/app", "18446744073709551616", 0, 0)}, 8 * GIB),
    "memory.current missing": (
        {**APP, f"{CG}/app/memory.max": f"{512 * MIB}\n"}, 512 * MIB),
    "malformed mount lines are passed over": (
        {**APP, "proc/self/mountinfo": "garbage\n30 24 0:26 / /sys/fs/cgroup - cgroup2\n\n"
                                       + "x" * 5000 + "\n" + APP["proc/self/mountinfo"],
         **v2_level(f"{CG}/app", GIB, 512 * MIB, 0)}, 512 * MIB),
    "no cgroup files": ({"proc/meminfo": MEMINFO}, 8 * GIB),
}


def write_tree(root, files):
    """Writes {relative path: text} under root; None makes a directory in a file's place."""
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            path.mkdir()
        else:
            path.write_text(text)
    return str(root)


@pytest.mark.parametrize("files,expected", READER_CASES.values(), ids=READER_CASES.keys())
def test_budget_reader_on_fake_trees(probe, tmp_path, files, expected):
    assert probe.available_memory_bytes(write_tree(tmp_path, files)) == expected


def test_budget_page_cache_does_not_refuse_an_ordinary_call(probe, tmp_path):
    # A container that has read files sits near memory.max: 1 GiB limit, 4 MiB short, 900 MiB
    # of it page cache. An 8-column call with p = 3 and 16 Gauss points must fit, as it would
    # not have under max - current.
    files, _ = READER_CASES["v2 page cache counts as room"]
    gx, gw = np.polynomial.legendre.leggauss(16)
    nodes = len(probe.column_state(1.0, WIDE["k_p"], WIDE["k_m"], 0.0, WIDE["lam_mult"], 3,
                                   WIDE["detour"], gx, gw)["lam"])
    available = probe.available_memory_bytes(write_tree(tmp_path, files))
    assert probe.rule_node_limit(8, available) > nodes
    assert probe.rule_node_limit(8, 4 * MIB) < nodes
